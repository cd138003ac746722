#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "opforge/core/json_text.hpp"
#include "opforge/results/report_batch_render.hpp"
#include "opforge/results/report_state.hpp"
#include "support/test_support.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::read_file;
using testing::source_dir;
using testing::TempDir;
using testing::write_file;

const std::string kBaselinePerf = perf_text({{"a", "10", "12"}, {"b", "20", "24"}});

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// 2026-12-14T14:01:44.123456Z
SystemTime fixed_time() {
  return SystemTime(std::chrono::seconds(1797256904)) + std::chrono::microseconds(123456);
}

// A root with one workspace of each kind the collector tells apart.
class ReportStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // alpha: two comparable rounds, verified, a PASS its checks contradict,
    // pattern rounds of every shape an agent writes. No workspace has
    // opt-note.md, so that source is missing.
    OptimizeWorkspace(root_ / "alpha", "alpha")
        .with_baseline(kBaselinePerf)
        .with_round(1, perf_text({{"a", "5", "6"}, {"b", "10", "12"}}))
        .with_round(2, perf_text({{"a", "8", "9"}, {"b", "16", "18"}}));
    write_file(root_ / "alpha" / "opt-verify" / "verify-20261214" / "verify-state.json", R"({"verify-result": {
        "test": {"status": "passed"}, "rerun_baseline_bench": {"status": "passed"},
        "rerun_best_bench": {"status": "passed"}, "compare_perf": {"status": "passed"},
        "speedup": {"geomean_speedup": 1.9}}})");
    write_file(root_ / "alpha" / "log_check_result.json", R"({"schema_version": 1, "overall": "PASS",
        "checks": [{"id": "check-1", "name": "distinct", "result": "pass", "detail": "ok"},
                   {"id": "check-2", "result": "maybe", "detail": null},
                   {"id": "check-3", "name": "autotune", "result": "fail", "detail": 42},
                   {"name": "no id"}, "junk"]})");
    write_file(root_ / "alpha" / "pattern_analysis.json", R"({"summary": {
        "given": [{"name": "tiling", "rounds": [1, "2", 3.7, "x", true, 1e300, 18446744073709551615, " 4 "],
                   "evidence": "explicit"},
                  {"name": "fusion", "rounds": "none", "evidence": "guessed"}, {"rounds": [1]}, 7],
        "new": [{"name": "dispatch", "rounds": [2]}],
        "extended": [{"name": "tile budget", "rounds": [1], "from": 3}]}})");
    // beta: nothing an optimize run leaves.
    fs::create_directories(root_ / "beta");
    write_file(root_ / "beta" / "notes.txt", "");
    // gamma: baseline only, an honest FAIL, a pattern file that is no JSON,
    // non-ASCII in a check detail.
    OptimizeWorkspace(root_ / "gamma", "gamma").with_baseline(kBaselinePerf).with_round(1, "broken\n");
    write_file(root_ / "gamma" / "log_check_result.json", R"({"overall": "FAIL", "checks": [
        {"id": "check-9", "name": "日志", "result": "fail", "detail": "缺少 perf.txt"}]})");
    write_file(root_ / "gamma" / "pattern_analysis.json", "{not json");
    // Neither hidden directories nor files are workspaces.
    fs::create_directories(root_ / ".cache" / "opt-round-1");
    write_file(root_ / "readme.md", "");
    write_file(root_ / "optimize-batch-status.json", R"({"version": 1, "workspaces": {
        "alpha": {"operator_file": "alpha.py", "status": "completed"},
        "gamma": {"operator_file": "gamma.py", "status": "failed"},
        "beta": {"status": "completed"}}})");
  }

  TempDir root_;
};

TEST_F(ReportStateTest, WholeStateMatchesTheExpectedFile) {
  const std::string expected = replaced(read_file(source_dir() / "tests/fixtures/report-batch/expected-state.json"),
                                        "@ROOT@", root_.path().string());
  EXPECT_EQ(dumps_state_file(collect_report_batch_state(root_.path(), fixed_time()), true), expected);
}

TEST_F(ReportStateTest, MarkdownRendersTheState) {
  const fs::path state = write_report_batch_state(root_.path());
  const std::string expected = replaced(read_file(source_dir() / "tests/fixtures/report-batch/expected-report.md"),
                                        "@ROOT@", root_.path().string());
  const std::string generated = parse_json(read_file(state))["generated_at"].get<std::string>();
  EXPECT_EQ(read_file(render_report_batch_file(state)), replaced(expected, "@GENERATED@", generated));
}

TEST(ReportState, GeneratedAtHasMicrosecondsAndOffset) {
  EXPECT_EQ(iso_timestamp_microseconds(fixed_time()), "2026-12-14T14:01:44.123456+00:00");
  EXPECT_EQ(iso_timestamp_microseconds(SystemTime(std::chrono::seconds(0))), "1970-01-01T00:00:00.000000+00:00");
}

TEST(ReportBatchRender, OddValuesNeverStopTheRendering) {
  const Json state = parse_json(R"({"summary": {"total_workspaces": "7", "optimize": {"process": {"completed": 2.9,
      "incomplete": true}}, "verify": [], "check": {"passed": "x"}},
      "workspaces": [3, {"workspace": "w", "optimize": {"best_geomean_speedup": "fast", "best_round": null},
                         "check": {"checks": [{"id": "c", "name": "n", "result": "pass", "detail": null}]},
                         "round_speedups": [{"round": "round-1", "geomean_speedup": 1.0},
                                            {"round": "round-2", "geomean_speedup": 1.5},
                                            {"round": "round-3", "geomean_speedup": true}]}]})");
  const std::string text = render_report_batch(state);
  EXPECT_NE(text.find("**Batch root**: unknown\n"), std::string::npos);
  EXPECT_NE(text.find("| Total workspaces | 7 |\n"), std::string::npos);
  EXPECT_NE(text.find("| Process — completed | 2 |\n| Process — incomplete | 1 |\n| Process — skipped | 0 |\n"),
            std::string::npos);
  EXPECT_NE(text.find("| Check — passed | 0 |\n"), std::string::npos);
  EXPECT_NE(text.find("| w |  |  | - | - |  |  |\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("### w\n\n**Speedup by round:** `▁[█]` round-1–round-2, best round-2 (1.50x)\n\n"
                             "**Check results:**\n\n- **c** (n): PASS\n"))
      << text;
}

TEST(ReportBatchRender, StateThatIsNoObjectFails) {
  TempDir dir;
  write_file(dir / "state.json", "[1]\n");
  try {
    render_report_batch_file(dir / "state.json");
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "state.json did not contain a JSON object");
  }
}

}  // namespace
}  // namespace opforge
