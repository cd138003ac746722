/*
 * Tests the optimize status report for workspace directories. The report reads a baseline perf
 * file, per-round perf files and round state, opt-note.md and the opt-verify state files. The
 * helpers are tested first: round-name normalisation, logged-best parsing, latency comparison,
 * best-round choice, baseline selection and verify-state reading.
 * inspect_optimize_status_workspace combines them into an OptimizeStatusWorkspace with a state,
 * computed and logged best rounds and warnings, and scan_optimize_status_workspaces does this for
 * each subdirectory. render_optimize_status_results formats such a list as text or markdown; it
 * returns 0 for the lists shown and 1 for an empty one.
 */
#include <gtest/gtest.h>

#include "opforge/core/output_sink.hpp"
#include "opforge/results/status.hpp"
#include "support/test_support.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::TempDir;
using testing::write_file;

using Warnings = std::vector<std::string>;

// Ids a and b. The second column holds the kernel latency (10, 20) and the third the total-op
// latency (12, 24), as the metric-source test below shows.
const std::string kBaselinePerf = perf_text({{"a", "10", "12"}, {"b", "20", "24"}});

// --- opt-note.md -------------------------------------------------------------

TEST(StatusRoundNames, NormaliseOnlyWholeRoundNames) {
  // Case is ignored and surrounding blanks are trimmed. "round" may be followed by a blank, tab or
  // hyphen, but the "opt-round" form works only with a hyphen. Leading zeros are kept ("07"). A
  // missing separator, a missing number or trailing text gives nullopt.
  const std::pair<const char*, const char*> cases[] = {
      {"round-4", "round-4"},   {"Round 4", "round-4"},     {"ROUND\t12", "round-12"},
      {" opt-round-7 ", "round-7"}, {"OPT-ROUND-07", "round-07"}, {"round4", nullptr},
      {"round-", nullptr},      {"round-4 (best)", nullptr}, {"opt-round 4", nullptr},
      {"best", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto name = normalize_round_name(text);
    if (expected == nullptr) {
      // The message is built only when the check fails, which is when name holds a value, so the
      // dereference shows the wrongly accepted name.
      EXPECT_FALSE(name.has_value()) << *name;
    } else {
      EXPECT_EQ(name, expected);
    }
  }
}

TEST(StatusLoggedBest, SectionsDecideWhichLinesCount) {
  struct Case {
    const char* note;
    std::optional<std::string> summary_best;
    std::optional<std::string> legacy_best;
    std::optional<std::string> speedup;
  };
  // Under a "## Round N" heading, a line holding "best status: current best" sets legacy_best; it
  // matches case-insensitively and may carry trailing text. Under an "## Overall Summary" heading,
  // "Final best round:" sets summary_best and "Geomean speedup:" sets the speedup. That heading
  // tolerates extra blanks, any case and a trailing colon, and an empty speedup value gives
  // nullopt.
  const Case cases[] = {
      // A deeper heading ends the round section.
      {"## Round 3\n### Details\nBest status: current best\n", {}, {}, {}},
      {"## Round 3\nBest Status: CURRENT BEST so far\n", {}, "round-3", {}},
      {"## Overall Summary\nFinal best round: Round 4\nGeomean speedup: 1.30x\n", "round-4", {}, "1.30x"},
      {"##   overall   SUMMARY:\nfinal BEST round:opt-round-5\ngeomean speedup:   \n", "round-5", {}, {}},
      // "Summaryx" is not the word Summary; the summary lines then do not count.
      {"## Overall Summaryx\nFinal best round: round-2\n", {}, {}, {}},
      // Outside the summary the final-best line is ignored; a later marker
      // outside any round clears the legacy best.
      {"Final best round: round-1\n## Round 1\nbest status: current best\n## Notes\nbest status: current best\n",
       {}, {}, {}},
      // Later lines win; a name that does not normalise leaves the earlier one.
      {"## Overall Summary\nFinal best round: round-1\nFinal best round: round-2\nFinal best round: none\n",
       "round-2", {}, {}},
      {"## Round 2\nbest status: current best\n## Round 6\nbest status: current best\n## Overall Summary\n"
       "Final best round: round-6\n",
       "round-6", "round-6", {}},
      // "## Round" needs the blanks and the capital R as written.
      {"##Round 2\nbest status: current best\n## round 3\nbest status: current best\n", {}, {}, {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.note);
    const LoggedBestDetails details = parse_logged_best_round_details(item.note);
    EXPECT_EQ(details.summary_best, item.summary_best);
    EXPECT_EQ(details.legacy_best, item.legacy_best);
    EXPECT_EQ(details.logged_speedup, item.speedup);
  }
}

// --- comparison arithmetic ---------------------------------------------------

TEST(StatusComparison, ComputesMeansOverTheUsableIds) {
  Warnings warnings;
  // Worked: improvements are 1 - 5/10 = 0.5 and 1 - 20/20 = 0, so their mean is 0.25. Speedups are
  // 10/5 = 2 and 20/20 = 1, so the geomean is sqrt 2. The mean round latency is (5 + 20) / 2 =
  // 12.5. The round name "opt-round-3" comes back normalised as "round-3".
  const auto round = compare_round_latencies({{"a", 10}, {"b", 20}}, {{"a", 5}, {"b", 20}}, "opt-round-3", "3",
                                             RoundMetricSource::kernel, warnings);
  ASSERT_TRUE(round.has_value());
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(round->round_name, "round-3");
  EXPECT_EQ(round->effective_metric_source, RoundMetricSource::kernel);
  EXPECT_DOUBLE_EQ(round->avg_improvement, 0.25);
  EXPECT_DOUBLE_EQ(round->geomean_speedup, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(round->mean_latency, 12.5);
}

TEST(StatusComparison, ZeroLatenciesAreSkippedWithAWarning) {
  Warnings warnings;
  // Id a is dropped for its zero baseline and b for its zero round latency, so only c counts, and
  // 10/5 gives 2. A baseline warning names only the id; a round warning names the round and the
  // id.
  const auto round = compare_round_latencies({{"a", 0}, {"b", 20}, {"c", 10}}, {{"a", 5}, {"b", 0}, {"c", 5}},
                                             "opt-round-2", "2", RoundMetricSource::automatic, warnings);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(warnings, (Warnings{"baseline latency must be > 0 for a", "round latency must be > 0 for opt-round-2:b"}));
  EXPECT_DOUBLE_EQ(round->geomean_speedup, 2.0);

  warnings.clear();
  // When no usable id remains, the result is nullopt and only the per-id warning is added.
  EXPECT_FALSE(compare_round_latencies({{"a", 0}}, {{"a", 5}}, "opt-round-1", "1", RoundMetricSource::automatic,
                                       warnings)
                   .has_value());
  EXPECT_EQ(warnings, Warnings{"baseline latency must be > 0 for a"});
}

TEST(StatusComparison, DifferentIdSetsAreNotComparable) {
  Warnings warnings;
  // The two id sets must be equal. An extra id in the round or a different id gives nullopt and
  // adds the same warning once per call.
  EXPECT_FALSE(compare_round_latencies({{"a", 10}}, {{"a", 5}, {"b", 5}}, "opt-round-1", "1",
                                       RoundMetricSource::automatic, warnings));
  EXPECT_FALSE(compare_round_latencies({{"a", 10}, {"b", 5}}, {{"a", 5}, {"c", 5}}, "opt-round-1", "1",
                                       RoundMetricSource::automatic, warnings));
  EXPECT_EQ(warnings, (Warnings(2, "latency ids do not match for comparable perf data")));
}

TEST(StatusComparison, BestRoundTiesGoToLowerLatencyThenEarlierRound) {
  constexpr RoundMetricSource kAuto = RoundMetricSource::automatic;
  // The fields are name, metric source, average improvement, geomean speedup and mean latency. The
  // highest geomean wins, so round-4's tiny latency does not help it. Among the 1.5 ties the lower
  // mean latency wins, and between the equal round-2 and round-3 the earlier one wins.
  const std::vector<OptimizeStatusRound> rounds = {
      {"round-1", kAuto, 0, 1.5, 12}, {"round-2", kAuto, 0, 1.5, 10}, {"round-3", kAuto, 0, 1.5, 10},
      {"round-4", kAuto, 0, 1.4, 1}};
  EXPECT_EQ(choose_best_round(rounds)->round_name, "round-2");
  // An empty list yields nullptr.
  EXPECT_EQ(choose_best_round({}), nullptr);
  // sqrt(2 * 8) = 4 and (2 + 8) / 2 = 5.
  EXPECT_DOUBLE_EQ(geomean_value({2, 8}), 4);
  EXPECT_DOUBLE_EQ(mean_value({2, 8}), 5);
}

// --- artifacts -----------------------------------------------------------------

TEST(StatusBaselineSelection, FollowsThePreferenceOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* expected;  // relative path, or null
    bool failed;
  };
  // Preference order: baseline/perf.txt first, then the single *_perf.txt in baseline/, where
  // several fail. Among the top-level files the order is the file named after the only .py stem,
  // then baseline_perf.txt, then the only file, then the only file without the "opt_" prefix.
  // Several remaining candidates fail, while none at all is not a failure.
  const Case cases[] = {
      {"baseline perf.txt first", {"baseline/perf.txt", "baseline/x_perf.txt", "k_perf.txt"}, "baseline/perf.txt", false},
      {"one perf file in baseline/", {"baseline/x_perf.txt", "k_perf.txt"}, "baseline/x_perf.txt", false},
      {"several in baseline/", {"baseline/x_perf.txt", "baseline/y_perf.txt", "k_perf.txt"}, nullptr, true},
      {"no top-level perf files", {"baseline/notes.md"}, nullptr, false},
      {"operator stem", {"k.py", "k_perf.txt", "baseline_perf.txt", "z_perf.txt"}, "k_perf.txt", false},
      {"baseline_perf.txt", {"a_perf.txt", "baseline_perf.txt"}, "baseline_perf.txt", false},
      {"only one", {"opt_k_perf.txt"}, "opt_k_perf.txt", false},
      {"only one not optimized", {"opt_k_perf.txt", "ref_perf.txt"}, "ref_perf.txt", false},
      {"several not optimized", {"a_perf.txt", "b_perf.txt", "opt_k_perf.txt"}, nullptr, true},
      {"two operators skip the stem rule", {"k.py", "j.py", "k_perf.txt", "opt_k_perf.txt"}, "k_perf.txt", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    std::vector<fs::path> top_level;
    for (const auto& file : item.files) {
      write_file(dir / file, "x");
      // Only top-level *_perf.txt files become candidates, sorted. Files inside baseline/ are
      // found by the function itself.
      if (file.find('/') == std::string::npos && file.ends_with("_perf.txt")) top_level.push_back(dir / file);
    }
    std::sort(top_level.begin(), top_level.end());
    const BaselinePerfSelection selection = select_baseline_perf_file(dir.path(), top_level);
    EXPECT_EQ(selection.failed, item.failed);
    // A warning is present exactly when the selection failed.
    EXPECT_EQ(selection.warning.has_value(), item.failed);
    if (item.failed) {
      EXPECT_EQ(selection.warning, "found multiple baseline perf files");
    }
    if (item.expected == nullptr) {
      EXPECT_FALSE(selection.file.has_value());
    } else {
      EXPECT_EQ(selection.file, dir / item.expected);
    }
  }
}

// A .py file, a round directory named opt-round-x and an empty baseline/ are not enough to count
// as a workspace, but a perf file inside baseline/ is.
TEST(StatusArtifacts, WhatCountsAsAnOptimizeWorkspace) {
  TempDir dir;
  EXPECT_FALSE(workspace_has_optimize_artifacts(dir.path()));
  write_file(dir / "kernel.py", "");
  fs::create_directories(dir / "opt-round-x");
  fs::create_directories(dir / "baseline");
  EXPECT_FALSE(workspace_has_optimize_artifacts(dir.path()));
  write_file(dir / "baseline" / "kernel_perf.txt", "");
  EXPECT_TRUE(workspace_has_optimize_artifacts(dir.path()));

  // Each of these entries alone is enough: the note, a numbered round directory, a top-level perf
  // file or baseline/perf.txt.
  for (const char* entry : {"opt-note.md", "opt-round-1/", "k_perf.txt", "baseline/perf.txt"}) {
    TempDir other;
    const std::string name = entry;
    if (name.ends_with("/")) {
      fs::create_directories(other / name);
    } else {
      write_file(other / name, "");
    }
    EXPECT_TRUE(workspace_has_optimize_artifacts(other.path())) << entry;
  }
}

TEST(StatusVerify, OnlyAllPassedStepsVerifyAndOnlyNumbersCount) {
  TempDir dir;
  // Writes verify-state.json under opt-verify/<run> with the test and both rerun steps passed; the
  // caller sets the compare_perf status and the raw speedup text.
  const auto state = [&](const char* run, const std::string& compare_status, const char* speedup) {
    const fs::path path = dir / "opt-verify" / run / "verify-state.json";
    write_file(path, std::string(R"({"verify-result": {"test": {"status": "passed"},
      "rerun_baseline_bench": {"status": "passed"}, "rerun_best_bench": {"status": "passed"},
      "compare_perf": {"status": ")") + compare_status + R"("}, "speedup": {"geomean_speedup": )" + speedup + "}}}");
    return path;
  };
  const fs::path failed = state("verify-20260101-000000-000001", "failed", "1.4");
  // A single step that did not pass makes the state unverified, and the speedup is then dropped
  // even though it is a number.
  EXPECT_EQ(inspect_verify_state_summary(failed), std::make_pair(false, std::optional<double>()));
  const fs::path passed = state("verify-20260102-000000-000001", "passed", "1.4");
  EXPECT_EQ(inspect_verify_state_summary(passed), std::make_pair(true, std::optional<double>(1.4)));
  const fs::path flag = state("verify-20260103-000000-000001", "passed", "true");
  // A non-numeric speedup keeps the state verified but reports no speedup.
  EXPECT_EQ(inspect_verify_state_summary(flag), std::make_pair(true, std::optional<double>()));
  write_file(dir / "opt-verify" / "verify-20260104-000000-000001" / "verify-state.json", "{broken");
  // Unparsable JSON counts as unverified with no speedup.
  EXPECT_EQ(inspect_verify_state_summary(dir / "opt-verify" / "verify-20260104-000000-000001" / "verify-state.json"),
            std::make_pair(false, std::optional<double>()));

  // The newest state by path; directories without one, or not named
  // verify-*, do not count.
  fs::create_directories(dir / "opt-verify" / "verify-20270101-000000-000001");
  // The later-named run directory has no state file and zz-run is not named verify-*, so the last
  // broken state is picked. Reading it fails, which yields unverified plus a "cannot read <path>:
  // " warning.
  write_file(dir / "opt-verify" / "zz-run" / "verify-state.json", "{}");
  const LatestVerifyResult latest = inspect_latest_verify_result(dir.path());
  EXPECT_EQ(latest.path, dir / "opt-verify" / "verify-20260104-000000-000001" / "verify-state.json");
  EXPECT_FALSE(latest.verified);
  ASSERT_TRUE(latest.warning);
  EXPECT_TRUE(latest.warning->starts_with("cannot read " + latest.path->string() + ": ")) << *latest.warning;
}

// --- whole workspaces (through the round script and the perf parser) ---------

class StatusWorkspaceTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Each test builds one workspace named relu inside dir_. The perf files are then
  // baseline/relu_perf.txt and opt-round-N/opt_relu_perf.txt.
  OptimizeWorkspace workspace_{dir_.path() / "relu", "relu"};
};

TEST_F(StatusWorkspaceTest, UnreadableVerifyStateIsUnverifiedWithAWarning) {
  workspace_.with_baseline(kBaselinePerf).with_round(1, perf_text({{"a", "5", "6"}, {"b", "10", "12"}}));
  const fs::path state = workspace_.dir() / "opt-verify" / "verify-20260101-000000-000001" / "verify-state.json";
  // A number no double holds: the JSON library refuses it as out of range.
  write_file(state, R"({"verify-result": {"speedup": {"geomean_speedup": 1e999}}})");
  // Goes through the directory scan to show that the scan keeps the unreadable-state warning, and
  // that the best round is still computed.
  const std::vector<OptimizeStatusWorkspace> results = scan_optimize_status_workspaces(dir_.path());
  ASSERT_EQ(results.size(), 1U);
  const OptimizeStatusWorkspace& result = results[0];
  EXPECT_EQ(result.best_round, "round-1");
  EXPECT_FALSE(result.verified);
  ASSERT_EQ(result.warnings.size(), 1U);
  EXPECT_TRUE(result.warnings[0].starts_with("cannot read " + state.string() + ": ")) << result.warnings[0];
  // The parser's error text is carried into the warning after the path.
  EXPECT_NE(result.warnings[0].find("number overflow"), std::string::npos) << result.warnings[0];
}

TEST_F(StatusWorkspaceTest, EqualSpeedupsGoToTheLowerMeanLatency) {
  // Worked: round 1 has speedups 2 and 1 and round 2 has 1 and 2, so both geomeans are sqrt 2.
  // Round 2 wins on mean latency, 10 against 12.5, and round 3 ties round 2 but is later. The note
  // names round-3, so a warning gives the computed speedup to two decimals (1.41x) and the logged
  // text as written. The state stays ok.
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, perf_text({{"a", "5", "6"}, {"b", "20", "24"}}))    // speedups 2 and 1, mean 12.5
      .with_round(2, perf_text({{"a", "10", "12"}, {"b", "10", "12"}}))  // speedups 1 and 2, mean 10
      .with_round(3, perf_text({{"a", "10", "12"}, {"b", "10", "12"}}))  // same as round 2, later
      .with_note("## Overall Summary\nFinal best round: round-3\nGeomean speedup: 1.5x\n");
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::ok);
  EXPECT_EQ(result.best_round, "round-2");
  EXPECT_EQ(result.logged_best, "round-3");
  EXPECT_NEAR(*result.geomean_speedup, std::sqrt(2.0), 1e-12);
  // For round 2: ((1 - 10/10) + (1 - 10/20)) / 2 = 0.25.
  EXPECT_NEAR(*result.avg_improvement, 0.25, 1e-12);
  EXPECT_EQ(result.warnings,
            Warnings{"numeric best round != logged best. computed speedup: 1.41x; logged speedup: 1.5x"});
}

TEST_F(StatusWorkspaceTest, MetricSourceOfTheRoundStatePicksTheColumn) {
  // Kernel view: 1.25x; total-op view: 2x.
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, perf_text({{"a", "8", "6"}, {"b", "16", "12"}}), "total-op")
      .with_round(2, perf_text({{"a", "8", "11"}, {"b", "16", "22"}}), "kernel");
  // Round 1's state selects total-op, so 12/6 and 24/12 give 2x. Round 2's kernel source gives
  // 10/8 and 20/16 = 1.25x, so round 1 wins with no warning.
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.best_round, "round-1");
  EXPECT_NEAR(*result.geomean_speedup, 2.0, 1e-12);
  // front() is evaluated only when the check fails, which is when the list is non-empty.
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
}

TEST_F(StatusWorkspaceTest, MismatchedIdsLeaveNoComparableRound) {
  // The extra id c makes the only round incomparable. That adds the mismatch warning, then a
  // missing-data warning, and sets the warning state.
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, perf_text({{"a", "5", "6"}, {"b", "10", "12"}, {"c", "1", "1"}}));
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::warning);
  EXPECT_FALSE(result.best_round.has_value());
  EXPECT_FALSE(result.geomean_speedup.has_value());
  EXPECT_EQ(result.warnings,
            (Warnings{"latency ids do not match for comparable perf data", "missing comparable round perf data"}));
}

TEST_F(StatusWorkspaceTest, BrokenFilesBecomeWarnings) {
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, perf_text({{"a", "0", "6"}, {"b", "10", "12"}}))  // a zero latency
      .with_round(2, kBaselinePerf);
  // Round 2 loses its perf file, and round 3 exists only as a round-state.json that does not
  // parse. Warnings come in round order, and round 1's zero latency is reported by a warning
  // naming its perf file.
  fs::remove(workspace_.round_dir(2) / "opt_relu_perf.txt");
  write_file(workspace_.round_dir(3) / "round-state.json", "{");
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::warning);
  ASSERT_EQ(result.warnings.size(), 4U);
  EXPECT_NE(result.warnings[0].find("opt-round-1/opt_relu_perf.txt"), std::string::npos) << result.warnings[0];
  EXPECT_EQ(result.warnings[1], "missing perf artifact for opt-round-2");
  EXPECT_EQ(result.warnings[2], "missing perf artifact for opt-round-3");
  EXPECT_EQ(result.warnings[3], "missing comparable round perf data");
}

TEST_F(StatusWorkspaceTest, UnreadableBaselineWarnsOnce) {
  // The bad baseline yields one warning naming its file. There is no warning per round and no
  // separate missing-data warning.
  workspace_.with_baseline(perf_text({{"a", "garbage", "x"}})).with_round(1, kBaselinePerf).with_round(2, kBaselinePerf);
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::warning);
  ASSERT_EQ(result.warnings.size(), 1U) << result.warnings.back();
  EXPECT_NE(result.warnings[0].find("baseline/relu_perf.txt"), std::string::npos);
}

TEST_F(StatusWorkspaceTest, SeveralBaselinePerfFilesFailTheSelection) {
  workspace_.with_baseline(kBaselinePerf).with_round(1, kBaselinePerf);
  // Without baseline/perf.txt, two perf files in baseline/ fail the selection. The selection
  // warning comes first, then the missing-data warning.
  write_file(workspace_.dir() / "baseline" / "other_perf.txt", kBaselinePerf);
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::warning);
  EXPECT_EQ(result.warnings, (Warnings{"found multiple baseline perf files", "missing baseline perf data"}));
}

TEST_F(StatusWorkspaceTest, NoBaselineAtAll) {
  // Without a baseline, the note is still read for the logged best.
  workspace_.with_round(1, kBaselinePerf).with_note("## Round 1\nBest status: current best\n");
  fs::remove_all(workspace_.dir() / "baseline");
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::warning);
  EXPECT_EQ(result.logged_best, "round-1");
  EXPECT_EQ(result.warnings, Warnings{"missing baseline perf data"});
}

TEST_F(StatusWorkspaceTest, DifferingLoggedMarkersWarn) {
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, kBaselinePerf)
      .with_note("## Round 1\nBest status: current best\n## Overall Summary\nFinal best round: round-1\n"
                 "## Round 2\nbest status: current best\n");
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.logged_best, "round-1");
  EXPECT_EQ(result.warnings, Warnings{"overall summary best round differs from legacy current best marker"});
  EXPECT_EQ(result.state, OptimizeStatusState::ok);
}

TEST_F(StatusWorkspaceTest, BaselineOnlyIsNoSessionButKeepsVerifyFacts) {
  workspace_.with_baseline(kBaselinePerf);
  // With a baseline and no rounds the state is no_session with no warnings, yet the latest verify
  // state is still recorded.
  write_file(workspace_.dir() / "opt-verify" / "verify-1" / "verify-state.json", "{}");
  const OptimizeStatusWorkspace result = inspect_optimize_status_workspace(workspace_.dir());
  EXPECT_EQ(result.state, OptimizeStatusState::no_session);
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.latest_verify_state, workspace_.dir() / "opt-verify" / "verify-1" / "verify-state.json");
}

TEST(StatusScan, ReportsEverySubdirectoryInPathOrder) {
  TempDir root;
  // Subdirectories are reported in path order, and ".hidden" is not skipped. The loose c_perf.txt
  // is not a subdirectory and adds no entry. The empty "a" is no_session.
  OptimizeWorkspace(root / "b", "b").with_baseline(kBaselinePerf).with_round(1, kBaselinePerf);
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "a");
  write_file(root / "c_perf.txt", kBaselinePerf);
  const auto results = scan_optimize_status_workspaces(root.path());
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].workspace, root / ".hidden");
  EXPECT_EQ(results[1].state, OptimizeStatusState::no_session);
  EXPECT_EQ(results[2].state, OptimizeStatusState::ok);
  EXPECT_EQ(results[2].best_round, "round-1");
}

// --- rendering -----------------------------------------------------------------

std::vector<OptimizeStatusWorkspace> sample_results() {
  // The ok entry fills every field. The warning entry has a negative improvement and no speedup.
  // The idle entry sets only its path and renders as [NO-SESSION], which is the default state.
  OptimizeStatusWorkspace ok;
  ok.workspace = "/r/zeta";
  ok.state = OptimizeStatusState::ok;
  ok.avg_improvement = 0.125;
  ok.geomean_speedup = 1.2345;
  ok.best_round = "round-2";
  ok.logged_best = "round-3";
  ok.warnings = {"numeric best round != logged best. computed speedup: 1.23x; logged speedup: missing"};
  ok.latest_verify_state = "/r/zeta/opt-verify/verify-1/verify-state.json";
  ok.verified = true;
  ok.verified_geomean_speedup = 1.2;
  OptimizeStatusWorkspace warning;
  warning.workspace = "/r/alpha";
  warning.state = OptimizeStatusState::warning;
  warning.avg_improvement = -0.05;
  warning.warnings = {"missing baseline perf data"};
  OptimizeStatusWorkspace idle;
  idle.workspace = "/r/mid";
  return {ok, warning, idle};
}

TEST(StatusRender, TextListsNoSessionFirstThenByName) {
  StringSink out;
  EXPECT_EQ(render_optimize_status_results(sample_results(), out, "text"), 0);
  // No-session entries come first, then the rest sorted by base name rather than by input order.
  // Improvements show a sign and one decimal, speedups two decimals, and "unknown" marks a missing
  // value. The logged-best and verify lines appear only when set, and a summary line with the
  // counts ends the output.
  EXPECT_EQ(out.text(),
            "[NO-SESSION] mid\n"
            "[WARN] alpha\n"
            "  Avg improvement: -5.0%\n"
            "  Geomean speedup: unknown\n"
            "  Best round: unknown\n"
            "  Warning: missing baseline perf data\n"
            "[OK] zeta\n"
            "  Avg improvement: +12.5%\n"
            "  Geomean speedup: 1.23x\n"
            "  Best round: round-2\n"
            "  Logged best: round-3\n"
            "  Latest verify: /r/zeta/opt-verify/verify-1/verify-state.json\n"
            "  Warning: numeric best round != logged best. computed speedup: 1.23x; logged speedup: missing\n"
            "Summary: 1 ok, 1 warning, 1 no-session\n");
}

TEST(StatusRender, TextIsColouredOnlyOnATerminal) {
  StringSink terminal(true);
  std::vector<OptimizeStatusWorkspace> results = {sample_results()[1]};
  render_optimize_status_results(results, terminal, "text");
  // On a terminal sink each line is wrapped in an ANSI colour and a reset: cyan for the header,
  // white for details and the summary, bright black for warnings.
  EXPECT_EQ(terminal.text(),
            "\x1b[36m[WARN] alpha\x1b[0m\n"
            "\x1b[37m  Avg improvement: -5.0%\x1b[0m\n"
            "\x1b[37m  Geomean speedup: unknown\x1b[0m\n"
            "\x1b[37m  Best round: unknown\x1b[0m\n"
            "\x1b[90m  Warning: missing baseline perf data\x1b[0m\n"
            "\x1b[37mSummary: 0 ok, 1 warning, 0 no-session\x1b[0m\n");
  StringSink markdown(true);
  render_optimize_status_results(results, markdown, "markdown");
  // Markdown output is never coloured, even on a terminal.
  EXPECT_EQ(markdown.text().find('\x1b'), std::string::npos);
}

TEST(StatusRender, MarkdownRowsSkipNoSession) {
  StringSink out;
  EXPECT_EQ(render_optimize_status_results(sample_results(), out, "markdown"), 0);
  // Rows are sorted by name and no-session entries are left out. A missing speedup and an
  // unverified state show "-", and the verified speedup is left empty. Notes show "warn" for the
  // warning state and "best≠log" when the computed and logged best rounds differ.
  EXPECT_EQ(out.text(),
            "| 名称 | Geomean speedup | Verified | Verified Geomean speedup | Notes |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| alpha | - | - |  | warn |\n"
            "| zeta | 1.23x | Verified | 1.20x | best≠log |\n");
  StringSink only_idle;
  // A list holding only no-session entries still returns 0.
  EXPECT_EQ(render_optimize_status_results({sample_results()[2]}, only_idle, "markdown"), 0);
  StringSink none;
  // An empty list returns 1 and prints only the summary line.
  EXPECT_EQ(render_optimize_status_results({}, none, "text"), 1);
  EXPECT_EQ(none.text(), "Summary: 0 ok, 0 warning, 0 no-session\n");
}

}  // namespace
}  // namespace opforge
