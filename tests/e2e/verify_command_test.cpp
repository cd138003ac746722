// verify and verify-batch through the built binary, with workspaces whose
// harnesses really run through the run-eval skill.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "opforge/core/json_text.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "unit/verify_workspace_fixture.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::CommandResult;
using testing::read_file;
using testing::RunOptions;
using testing::TempDir;
using testing::verify_operator;
using testing::verify_workspace;
using testing::write_file;

// Runs the binary with env, and puts on the unset list each listed OPFORGE_ variable that env does
// not set. Values inherited from the calling environment therefore cannot change the remote
// target, debug output, bench output directory or timeouts seen by these tests.
CommandResult opforge(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  RunOptions options;
  options.env = std::move(env);
  for (const char* name : {"OPFORGE_REMOTE_TARGET", "OPFORGE_REMOTE_WORKDIR", "OPFORGE_DEBUG",
                           "OPFORGE_BENCH_OUTPUT_DIR", "OPFORGE_TEST_TIMEOUT_SECONDS",
                           "OPFORGE_BENCH_TIMEOUT_SECONDS"}) {
    // A variable the caller passes in env is left off the unset list, so the caller's value is not
    // dropped.
    if (options.env.count(name) == 0) options.unset.emplace_back(name);
  }
  return testing::run_opforge(args, options);
}

// Returns the rest of the line after the first occurrence of prefix, or "" when prefix is absent.
// For example, text "Return code: 1\n" with prefix "Return code: " gives "1". If no newline
// follows, find returns npos, the length becomes huge, and substr takes everything to the end.
std::string line_value(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Sorted, so comparisons do not depend on the order in which the filesystem lists entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Parses the verify-state.json inside a verification directory.
Json state_of(const fs::path& verify_dir) { return parse_json(read_file(verify_dir / "verify-state.json")); }

// Returns the last line of the markdown status output, newline included. rfind starts at size-2 to
// skip the trailing newline, so output "h\n| relu |\n" yields "| relu |\n". The output must hold
// at least two characters. If no earlier newline exists, npos + 1 wraps to 0 and the whole output
// is returned.
std::string status_markdown_row(const fs::path& workspace) {
  const CommandResult status = opforge({"status", "-i", workspace.string(), "--format", "markdown"});
  return status.out.substr(status.out.rfind('\n', status.out.size() - 2) + 1);
}

// The whole file, byte for byte, for a differential test; --repeats 1 adds no key.
constexpr const char* kExpectedState = R"({
  "inputs": {
    "baseline_perf": "baseline/relu_perf.txt",
    "bench_harness": {
      "copied": "@/bench_relu.py",
      "mode": "perf-counter",
      "source": "bench_relu.py"
    },
    "test_harness": {
      "copied": "@/test_relu.py",
      "mode": "differential",
      "source": "test_relu.py"
    }
  },
  "selection": {
    "numeric_best_source": "optimize-status",
    "optimize_status": {
      "avg_improvement": 0.5,
      "geomean_speedup": 2.0,
      "state": "ok",
      "warnings": []
    },
    "round_dir": "opt-round-1",
    "source_operator": "opt-round-1/opt_relu.py"
  },
  "verify-result": {
    "compare_perf": {
      "log": "@/compare-perf.txt",
      "return_code": 0,
      "status": "passed"
    },
    "consistency": {
      "avg_improvement_delta": 0.0,
      "geomean_speedup_delta": 0.0,
      "status": "matched"
    },
    "rerun_baseline_bench": {
      "latency": {
        "a": 10.0,
        "b": 20.0
      },
      "log": "@/rerun-baseline-bench.log",
      "perf_artifact": "@/baseline_relu_perf.txt",
      "return_code": 0,
      "status": "passed"
    },
    "rerun_best_bench": {
      "latency": {
        "a": 5.0,
        "b": 10.0
      },
      "log": "@/rerun-best-bench.log",
      "perf_artifact": "@/opt_relu_perf.txt",
      "return_code": 0,
      "status": "passed"
    },
    "speedup": {
      "avg_improvement": 0.5,
      "geomean_speedup": 2.0,
      "warnings": []
    },
    "test": {
      "log": "@/test.log",
      "result_artifact": "@/opt_relu_result.pt",
      "return_code": 0,
      "status": "passed"
    }
  },
  "workspace": {
    "baseline_operator": "@/baseline_relu.py",
    "operator": "@/opt_relu.py",
    "verify_dir": "@"
  }
}
)";

// Before verify, the status row shows the 2.00x best but no verification; after a passing run, it
// shows Verified and 2.00x in the verified column.
TEST(VerifyCommand, RecordsTheExactStateRemovesResultsAndCountsAsVerified) {
  TempDir root;
  const fs::path workspace = root / "relu";
  verify_workspace(workspace, "differential");
  EXPECT_EQ(status_markdown_row(workspace), "| relu | 2.00x | - |  | - |\n");

  // --repeats 1 is a single bench pair, so the state matches kExpectedState with no interval keys.
  const CommandResult run = opforge({"verify", "-i", workspace.string(), "--repeats", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The verification directory's name is generated per run, so it is read back from the output and
  // only its parent is checked.
  const fs::path verify_dir = line_value(run.out, "Verification directory: ");
  ASSERT_EQ(verify_dir.parent_path(), workspace / "opt-verify") << run.out;
  EXPECT_EQ(run.out, "Verification directory: " + verify_dir.string() + "\nState file: " +
                         (verify_dir / "verify-state.json").string() + "\nReturn code: 0\n");
  // kExpectedState writes paths inside the verify directory as "@". Every "@" becomes
  // "opt-verify/<name>", so "@/test.log" turns into "opt-verify/<name>/test.log" and a bare "@"
  // into the directory itself. This relies on the expected text holding no other "@".
  const std::string relative = "opt-verify/" + verify_dir.filename().string();
  EXPECT_EQ(read_file(verify_dir / "verify-state.json"),
            std::regex_replace(kExpectedState, std::regex("@"), relative));
  // The archived results are gone; everything else stays.
  EXPECT_EQ(names_in(verify_dir),
            (std::vector<std::string>{"baseline_relu.py", "baseline_relu_perf.txt", "bench-order.txt",
                                      "bench_relu.py", "compare-perf.txt", "opt_relu.py", "opt_relu_perf.txt",
                                      "rerun-baseline-bench.log", "rerun-best-bench.log", "test.log",
                                      "test_relu.py", "verify-state.json"}));
  // Both operators ran under the differential test and were compared.
  const std::string test_log = read_file(verify_dir / "test.log");
  // The log must show the baseline operator was also run and the results were compared.
  EXPECT_NE(test_log.find("== baseline operator =="), std::string::npos) << test_log;
  EXPECT_NE(test_log.find("Results match"), std::string::npos) << test_log;
  // The copied operator keeps the modification time of the round's file.
  EXPECT_EQ(fs::last_write_time(verify_dir / "opt_relu.py"),
            fs::last_write_time(workspace / "opt-round-1" / "opt_relu.py"));

  EXPECT_EQ(status_markdown_row(workspace), "| relu | 2.00x | Verified | 2.00x | - |\n");
}

TEST(VerifyCommand, WrongOperatorUnderDifferentialTestFailsAtOnceAndKeepsResults) {
  TempDir root;
  const fs::path workspace = root / "relu";
  // With the operator built with doubled set, the differential test fails and verify stops after
  // the test step. The bench and compare steps stay null, speedup warns of both missing perf sets,
  // and consistency is incomplete.
  verify_workspace(workspace, "differential", verify_operator(5, 10, /*doubled=*/5));
  const CommandResult run = opforge({"verify", "-i", workspace.string()});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const fs::path verify_dir = line_value(run.out, "Verification directory: ");
  const Json result = state_of(verify_dir)["verify-result"];
  EXPECT_EQ(result["test"]["status"], "failed");
  EXPECT_EQ(result["test"]["return_code"], 1);
  for (const char* step : {"rerun_baseline_bench", "rerun_best_bench", "compare_perf"}) {
    EXPECT_TRUE(result[step].is_null()) << step;
  }
  EXPECT_EQ(result["speedup"]["warnings"],
            Json::array({"missing rerun baseline perf data", "missing rerun best perf data"}));
  EXPECT_EQ(result["consistency"]["status"], "incomplete");
  // Unlike a passing run, a failed run keeps both result files in the verify directory.
  EXPECT_TRUE(fs::exists(verify_dir / "opt_relu_result.pt"));
  EXPECT_TRUE(fs::exists(verify_dir / "baseline_relu_result.pt"));
  EXPECT_NE(read_file(verify_dir / "test.log").find("compare-result exited with return code 1"), std::string::npos);
  // A failed verify leaves the status row unverified.
  EXPECT_EQ(status_markdown_row(workspace), "| relu | 2.00x | - |  | - |\n");
}

// Running only the test phase passes, but it yields no geomean, two missing-data warnings and no
// Verified status.
TEST(VerifyCommand, TestPhaseAloneIsNotVerified) {
  TempDir root;
  verify_workspace(root / "relu");
  const CommandResult run = opforge({"verify", "-i", (root / "relu").string(), "--phase", "test"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json result = state_of(line_value(run.out, "Verification directory: "))["verify-result"];
  EXPECT_EQ(result["test"]["status"], "passed");
  EXPECT_TRUE(result["rerun_baseline_bench"].is_null());
  EXPECT_TRUE(result["compare_perf"].is_null());
  EXPECT_TRUE(result["speedup"]["geomean_speedup"].is_null());
  EXPECT_EQ(result["speedup"]["warnings"].size(), 2U);
  EXPECT_EQ(status_markdown_row(root / "relu"), "| relu | 2.00x | - |  | - |\n");
}

TEST(VerifyCommand, RerunWithoutPerfArtifactIsNoSuccess) {
  TempDir root;
  verify_workspace(root / "relu");
  // The replaced baseline writes no perf file, so the baseline rerun counts as failed with a null
  // artifact. The best rerun and the comparison never run, and verify prints and exits with return
  // code 1.
  write_file(root / "relu" / "baseline" / "relu.py", verify_operator(10, 20, 4, 0, /*writes_perf=*/false));
  const CommandResult run = opforge({"verify", "-i", (root / "relu").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(line_value(run.out, "Return code: "), "1");
  const Json result = state_of(line_value(run.out, "Verification directory: "))["verify-result"];
  EXPECT_EQ(result["rerun_baseline_bench"]["perf_artifact"], nullptr);
  EXPECT_EQ(result["rerun_baseline_bench"]["status"], "failed");
  EXPECT_TRUE(result["rerun_best_bench"].is_null());
  EXPECT_TRUE(result["compare_perf"].is_null());
}

// Baseline arguments 10 and 20 against 5 and 10 put the ratio the interval must contain at 2.0.
// Five repeats must yield five samples whose 95% interval brackets that ratio and has nonzero
// width.
TEST(VerifyCommand, RepeatsGiveAnIntervalAroundTheTrueRatioFromInterleavedRuns) {
  TempDir root;
  const fs::path workspace = root / "relu";
  verify_workspace(workspace, "standalone", verify_operator(5, 10, 4, 0.05));
  write_file(workspace / "baseline" / "relu.py", verify_operator(10, 20, 4, 0.05));
  const CommandResult run = opforge({"verify", "-i", workspace.string(), "--repeats", "5"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const fs::path verify_dir = line_value(run.out, "Verification directory: ");
  // The pattern pins the summary line's format: two decimals for the speedup and both interval
  // bounds, then the pair count.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\nGeomean speedup \d\.\d\dx \(95% CI \d\.\d\d-\d\.\d\d, 5 pairs\)\nReturn code: 0\n)")))
      << run.out;

  std::string interleaved;
  // Each of the five pairs runs baseline then optimized, so the two operators alternate through
  // the whole measurement.
  for (int pair = 0; pair < 5; ++pair) interleaved += "baseline_relu.py\nopt_relu.py\n";
  EXPECT_EQ(read_file(verify_dir / "bench-order.txt"), interleaved);
  // The first pair keeps the plain artifact names, and pairs 2 through 5 get a -N suffix.
  for (int pair = 2; pair <= 5; ++pair) {
    EXPECT_TRUE(fs::exists(verify_dir / ("baseline_relu_perf-" + std::to_string(pair) + ".txt")));
    EXPECT_TRUE(fs::exists(verify_dir / ("opt_relu_perf-" + std::to_string(pair) + ".txt")));
  }

  const Json result = state_of(verify_dir)["verify-result"];
  const Json& speedup = result["speedup"];
  ASSERT_EQ(speedup["samples"].size(), 5U) << speedup;
  EXPECT_LE(speedup["ci_low"].get<double>(), 2.0) << speedup;
  EXPECT_GE(speedup["ci_high"].get<double>(), 2.0) << speedup;
  EXPECT_LT(speedup["ci_low"].get<double>(), speedup["ci_high"].get<double>());
  // The samples really differ, so the interval is not a restated point.
  EXPECT_NE(speedup["samples"][0], speedup["samples"][1]);
  // Consistency is matched because the recorded best lies within the interval.
  EXPECT_EQ(result["consistency"]["within_ci"], true);
  EXPECT_EQ(result["consistency"]["status"], "matched");
}

// Sets up four workspaces. a was verified before, so its state is reused. b ran only the test
// phase, so it is not verified and is verified now. c fails, and d has no optimization round, so
// it is skipped. The single failure makes the batch exit 1 while it still goes on through every
// workspace.
TEST(VerifyBatchCommand, ReusesOnlyVerifiedStatesAndGoesOnPastFailures) {
  TempDir root;
  verify_workspace(root / "a-verified");
  verify_workspace(root / "b-failed-before");
  verify_workspace(root / "c-wrong", "standalone", verify_operator(5, 10, /*doubled=*/5));
  testing::OptimizeWorkspace(root / "d-no-round", "relu").with_baseline(testing::perf_text({{"a", "1", "2"}}));
  ASSERT_EQ(opforge({"verify", "-i", (root / "a-verified").string()}).exit_code, 0);
  ASSERT_EQ(opforge({"verify", "-i", (root / "b-failed-before").string(), "--phase", "test"}).exit_code, 0);

  const CommandResult batch = opforge({"verify-batch", "-i", root.path().string()});
  EXPECT_EQ(batch.exit_code, 1) << batch.out << batch.err;
  const std::string reused = line_value(batch.out, "[OK] a-verified: reused verify-state.json: ");
  // The reused path is opt-verify/<dir>/verify-state.json, so going two levels up must reach a's
  // opt-verify.
  EXPECT_EQ(fs::path(reused).parent_path().parent_path(), root / "a-verified" / "opt-verify") << batch.out;
  EXPECT_NE(batch.out.find("[OK] b-failed-before: verified: "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("[FAIL] c-wrong: verify exited with return code 1\n"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("[SKIP] d-no-round: No numeric best round available for workspace: " +
                           (root / "d-no-round").string() + "\n"),
            std::string::npos)
      << batch.out;
  EXPECT_TRUE(batch.out.ends_with("Summary: 2 succeeded, 1 failed, 1 skipped\n")) << batch.out;
  // b now holds two verify directories: the earlier test-only one and the new full one.
  EXPECT_EQ(names_in(root / "b-failed-before" / "opt-verify").size(), 2U);

  fs::remove_all(root / "c-wrong");
  // With c removed nothing fails, so the batch exits 0. --force-verify reverifies a despite its
  // verified state, which adds a second directory.
  const CommandResult forced = opforge({"verify-batch", "-i", root.path().string(), "--force-verify"});
  EXPECT_EQ(forced.exit_code, 0) << forced.out << forced.err;
  EXPECT_NE(forced.out.find("[OK] a-verified: verified: "), std::string::npos) << forced.out;
  EXPECT_EQ(names_in(root / "a-verified" / "opt-verify").size(), 2U);
}

TEST(VerifyBatchCommand, EmptyRootFails) {
  TempDir root;
  write_file(root / "note.txt", "");
  const CommandResult batch = opforge({"verify-batch", "-i", root.path().string()});
  EXPECT_EQ(batch.exit_code, 1);
  // A root holding only a plain file has no workspaces, which gives exit 1 and the message on
  // standard error.
  EXPECT_EQ(batch.err, "No operator workspaces found under " + root.path().string() + "\n");
}

class VerifyRemoteTest : public testing::SshdTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("OPFORGE_APP_ROOT", testing::opforge_binary().parent_path().c_str(), 0);
    SshdTest::SetUpTestSuite();
  }
};

TEST_F(VerifyRemoteTest, RunsEveryStepOnTheRemoteHost) {
  TempDir root;
  const fs::path workspace = root / "relu";
  verify_workspace(workspace, "differential");
  fs::create_directories(root / "remote-root");
  fs::create_directories(root / "tmp");
  // The sshd wrapper directory goes first on PATH. --keep-remote-workdir leaves the remote
  // directories in place, so the test can see they were used.
  const CommandResult run =
      opforge({"verify", "-i", workspace.string(), "--remote", sshd().target(), "--remote-workdir",
               (root / "remote-root").string(), "--keep-remote-workdir"},
              {{"PATH", testing::path_with_first(sshd().wrapper_dir())}, {"TMPDIR", (root / "tmp").string()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << sshd().log();
  const fs::path verify_dir = line_value(run.out, "Verification directory: ");
  const Json result = state_of(verify_dir)["verify-result"];
  EXPECT_EQ(result["consistency"]["status"], "matched") << result;
  EXPECT_EQ(result["speedup"]["geomean_speedup"], 2.0);
  // The harnesses ran in the kept remote directories, not beside the copies.
  EXPECT_FALSE(fs::exists(verify_dir / "bench-order.txt"));
  EXPECT_FALSE(fs::is_empty(root / "remote-root"));
  EXPECT_EQ(status_markdown_row(workspace), "| relu | 2.00x | Verified | 2.00x | - |\n");
}

}  // namespace
}  // namespace opforge
