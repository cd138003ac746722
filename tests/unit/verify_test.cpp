/*
 * Tests the result side of verification. It covers rendering batch outcomes with an exit code,
 * comparing a verified speedup with the one in the optimize status, and computing geomean speedups
 * and bootstrap intervals from per-case latencies. It also covers choosing and creating verify-*
 * directories under opt-verify, refusing workspaces whose inputs cannot be used, and running two
 * verifications at once. The workspace tests build a relu workspace with verify_workspace, whose
 * Python harnesses really run and append each benchmarked operator to bench-order.txt.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/optimize/batch_results.hpp"
#include "opforge/results/verify.hpp"
#include "support/test_support.hpp"
#include "unit/verify_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::verify_workspace;
using testing::write_file;

// Lines are ordered by the last path component rather than by input order, and each is tagged
// FAIL, OK or SKIP. The return value is 1 whenever anything failed, and an empty batch also
// returns 1. Skips alone, or skips mixed with successes, return 0.
TEST(BatchResults, LinesSortedByNameAndExitCodeOnlyForCleanRuns) {
  StringSink out;
  const std::vector<BatchOptimizeResult> results = {{"/r/zeta", BatchOutcome::skipped, "already completed"},
                                                    {"/r/alpha", BatchOutcome::failed, "boom"},
                                                    {"/r/mid", BatchOutcome::ok, "verified: x"}};
  EXPECT_EQ(render_batch_optimize_results(results, out), 1);
  EXPECT_EQ(out.text(),
            "[FAIL] alpha: boom\n[OK] mid: verified: x\n[SKIP] zeta: already completed\n"
            "Summary: 1 succeeded, 1 failed, 1 skipped\n");

  const std::pair<std::vector<BatchOptimizeResult>, int> cases[] = {
      {{}, 1},
      {{{"/r/a", BatchOutcome::skipped, "s"}}, 0},
      {{{"/r/a", BatchOutcome::ok, "o"}, {"/r/b", BatchOutcome::skipped, "s"}}, 0},
  };
  for (const auto& [batch, code] : cases) {
    StringSink sink;
    EXPECT_EQ(render_batch_optimize_results(batch, sink), code) << sink.text();
  }
}

TEST(VerifyConsistency, MatchesWithinTwoTenthsOfTheStatusSpeedup) {
  struct Case {
    double verified;
    double reported;
    std::vector<std::string> warnings;
    OptimizeStatusState state;
    const char* expected;
  };
  const Case cases[] = {
      {1.45, 1.25, {}, OptimizeStatusState::ok, "matched"},
      {1.45, 1.2, {}, OptimizeStatusState::ok, "mismatched"},
      {1.05, 1.25, {}, OptimizeStatusState::ok, "matched"},
      {1.45, 1.45, {"best latency must be > 0 for a"}, OptimizeStatusState::ok, "incomplete"},
      {1.45, 1.45, {}, OptimizeStatusState::warning, "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.verified) + " vs " + std::to_string(c.reported));
    // The first field is what the avg_improvement delta is taken from, so every case expects 0.1 -
    // 0.3.
    VerifySpeedup verify{0.1, c.verified, c.warnings};
    OptimizeStatusWorkspace status;
    status.state = c.state;
    status.geomean_speedup = c.reported;
    status.avg_improvement = 0.3;
    const VerifyConsistency consistency = check_verify_consistency(verify, status);
    EXPECT_EQ(consistency.status, c.expected);
    EXPECT_DOUBLE_EQ(*consistency.geomean_speedup_delta, c.verified - c.reported);
    EXPECT_DOUBLE_EQ(*consistency.avg_improvement_delta, 0.1 - 0.3);
  }
}

// Cases a, b and c give speedups of 10/5, then a baseline of 0 and a best of -1. Only a is
// comparable, so the geomean is 2.0, and b and c each add a warning naming which side was not
// positive. With no cases at all there is no speedup, only a warning.
TEST(VerifySpeedupFigures, NonPositiveLatenciesWarnAndNothingComparableSaysSo) {
  const VerifySpeedup mixed = compare_verify_latencies({{"a", 10}, {"b", 0}, {"c", 4}}, {{"a", 5}, {"b", 1}, {"c", -1}});
  EXPECT_DOUBLE_EQ(*mixed.geomean_speedup, 2.0);
  EXPECT_EQ(mixed.warnings, (std::vector<std::string>{"baseline latency must be > 0 for b",
                                                      "best latency must be > 0 for c"}));
  const VerifySpeedup none = compare_verify_latencies({}, {});
  EXPECT_FALSE(none.geomean_speedup);
  EXPECT_EQ(none.warnings, std::vector<std::string>{"missing comparable verify perf data"});
}

// Two calls on the same samples must give identical bounds. The interval must strictly bracket the
// geomean and stay within the smallest and largest sample. Identical samples collapse it to a
// single value.
TEST(VerifySpeedupInterval, ReproducibleAndAroundTheGeomean) {
  const std::vector<double> samples = {1.40, 1.45, 1.38, 1.47, 1.42};
  const SpeedupInterval first = bootstrap_geomean_interval(samples);
  const SpeedupInterval again = bootstrap_geomean_interval(samples);
  EXPECT_EQ(first.low, again.low);
  EXPECT_EQ(first.high, again.high);
  const double geomean = geomean_value(samples);
  EXPECT_LT(first.low, geomean);
  EXPECT_GT(first.high, geomean);
  EXPECT_GE(first.low, 1.38);
  EXPECT_LE(first.high, 1.47);
  const SpeedupInterval flat = bootstrap_geomean_interval({1.5, 1.5, 1.5});
  EXPECT_DOUBLE_EQ(flat.low, 1.5);
  EXPECT_DOUBLE_EQ(flat.high, 1.5);
}

// Directories order by their time first and then by numeric suffix, so -10 beats -9 and an earlier
// time loses whatever its suffix. A directory without verify-state.json is skipped even though its
// suffix is higher. A later time with no suffix then wins.
TEST(LatestVerifyState, NumericSuffixesAndTimesOrderByValue) {
  TempDir dir;
  for (const char* name : {"verify-20261216-081700", "verify-20261216-081700-9", "verify-20261216-081700-10",
                           "verify-20261216-081659-11"}) {
    write_file(dir / "opt-verify" / name / "verify-state.json", "{}");
  }
  write_file(dir / "opt-verify" / "verify-20261216-081700-12" / "other.json", "{}");  // no state: ignored
  EXPECT_EQ(find_latest_verify_state(dir.path()),
            dir / "opt-verify" / "verify-20261216-081700-10" / "verify-state.json");
  write_file(dir / "opt-verify" / "verify-20261216-090000" / "verify-state.json", "{}");
  EXPECT_EQ(find_latest_verify_state(dir.path()), dir / "opt-verify" / "verify-20261216-090000" / "verify-state.json");
}

// A name counts as taken whether a directory or a file holds it. Suffixes start at 2 and skip past
// taken names.
TEST(VerifyDirectory, TakenNamesGetTheNextSuffix) {
  TempDir dir;
  EXPECT_EQ(create_verify_directory(dir.path(), "L"), dir / "opt-verify" / "verify-L");
  EXPECT_EQ(create_verify_directory(dir.path(), "L"), dir / "opt-verify" / "verify-L-2");
  write_file(dir / "opt-verify" / "verify-L-3", "a file takes the name too");
  EXPECT_EQ(create_verify_directory(dir.path(), "L"), dir / "opt-verify" / "verify-L-4");
}

// Each case breaks one verify_workspace input, and prepare_verify_target must throw Error with
// exactly the given text.
TEST(VerifyPreparation, RefusesWhatTheWorkspaceCannotVouchFor) {
  TempDir outside;
  write_file(outside / "test_relu.py", "# elsewhere\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string message;  // "{ws}" stands for the workspace
  };
  const Case cases[] = {
      {"link out of the workspace",
       [&](const fs::path& ws) {
         fs::remove(ws / "test_relu.py");
         // The harness path now resolves to the copy in the other temporary directory, and the
         // message reports that resolved path.
         fs::create_symlink(outside / "test_relu.py", ws / "test_relu.py");
       },
       "test_file path from baseline/state.json is outside the workspace: " + (outside / "test_relu.py").string()},
      {"missing harness", [](const fs::path& ws) { fs::remove(ws / "bench_relu.py"); },
       "Missing bench_file path from baseline/state.json: ../bench_relu.py"},
      {"harness named like the operator",
       [](const fs::path& ws) {
         fs::rename(ws / "test_relu.py", ws / "opt_relu.py");
         const std::string state = testing::read_file(ws / "baseline" / "state.json");
         // The path in baseline/state.json is rewritten as well, so the only remaining problem is
         // that the harness's name clashes with the operator file's name.
         write_file(ws / "baseline" / "state.json",
                    std::regex_replace(state, std::regex("\\.\\./test_relu\\.py"), "../opt_relu.py"));
       },
       "Verification input filename collision: opt_relu.py"},
      {"no round", [](const fs::path& ws) { fs::remove_all(ws / "opt-round-1"); },
       "No numeric best round available for workspace: {ws}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path ws = dir / "relu";
    verify_workspace(ws);
    c.change(ws);
    try {
      prepare_verify_target(ws, "L");
      // Reached only if preparation succeeded, which every case treats as a failure.
      ADD_FAILURE() << "prepared";
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), std::regex_replace(c.message, std::regex("\\{ws\\}"), ws.string()));
    }
  }
}

// Both threads prepare and run with the same label at once. Errors are caught per thread so that
// both threads are always joined before anything is asserted.
TEST(VerifyRun, TwoVerificationsWithOneLabelAtOnceGetTwoCompleteDirectories) {
  TempDir dir;
  const fs::path ws = dir / "relu";
  verify_workspace(ws);
  VerifyResult results[2];
  std::string failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      try {
        StringSink err;
        results[i] = run_verify(prepare_verify_target(ws, "same"), VerifyOptions{}, err);
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Stops here if either thread threw, since the results would then be incomplete.
  ASSERT_EQ(failures[0] + failures[1], "");
  EXPECT_NE(results[0].verify_dir, results[1].verify_dir);
  for (const auto& result : results) {
    EXPECT_EQ(result.return_code, 0);
    // Each run must reproduce the recorded 2.0 speedup, and its directory's order file must list
    // the baseline and then the optimized operator, with nothing from the other run.
    EXPECT_EQ(inspect_verify_state_summary(result.state_path), (std::pair<bool, std::optional<double>>{true, 2.0}));
    // Each directory saw exactly its own two benchmark runs.
    EXPECT_EQ(testing::read_file(result.verify_dir / "bench-order.txt"), "baseline_relu.py\nopt_relu.py\n");
  }
}

}  // namespace
}  // namespace opforge
