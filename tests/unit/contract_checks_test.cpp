/*
 * Tests the optimize workflow's check results, contract files and workspace rules.
 * `normalize_check_result` turns raw JSON from the submit scripts into a status, issues, summary
 * and optional next step, with typed errors for bad input. Contract files are read from a skills
 * bundle laid out in a temporary directory. The baseline and round checks run against workspaces
 * built by `OptimizeWorkspace`, with one part broken at a time. The `.pt` cleanup tests change an
 * environment switch and restart the script hosts so the change takes effect. Operator-file and
 * round-directory naming rules close the file.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/checks.hpp"
#include "opforge/optimize/contract.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"
#include "support/test_support.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::TempDir;
using testing::write_file;

// The second values go from 10 to 8 and from 20 to 16, both 1.25 times faster. This is the
// `geomean speedup 1.25x` the round check reports.
const std::string kBaselinePerf = perf_text({{"case1", "10", "12"}, {"case2", "20", "24"}});
const std::string kFasterPerf = perf_text({{"case1", "8", "11"}, {"case2", "16", "22"}});

// --- normalization ---------------------------------------------------------

struct NormalizeCase {
  const char* raw;
  // Selects the branch in the loop below: a status means a result is expected, null means the call
  // must throw.
  const char* status;  // expected status, or null when an error is expected
  const char* error;   // expected message
};

TEST(NormalizeCheckResult, ReadsStatusDecisionOrOkInThatOrder) {
  // Precedence is status, then decision, then ok. An explicit `"pass"` status wins over
  // `"hard-fail"`. Decision `pass` gives pass and every `revise-*` or `hard-fail` gives fail. A
  // falsy `ok` such as 0 gives fail. The last case has both a bad kind and bad issues but reports
  // the issues, so issues are validated before kind.
  const NormalizeCase cases[] = {
      {R"({"kind": "round", "issues": [], "summary": "ok", "decision": "revise-metadata"})", "fail", nullptr},
      {R"({"kind": "round", "issues": [], "summary": "", "decision": "pass"})", "pass", nullptr},
      {R"({"kind": "round", "issues": [], "summary": "", "decision": "hard-fail"})", "fail", nullptr},
      {R"({"kind": "round", "issues": [], "summary": "", "decision": "revise-required"})", "fail", nullptr},
      {R"({"kind": "baseline", "issues": [], "summary": "", "ok": 0})", "fail", nullptr},
      {R"({"kind": "baseline", "issues": [], "summary": "", "ok": true})", "pass", nullptr},
      {R"({"kind": "round", "issues": [], "summary": "", "status": "pass", "decision": "hard-fail"})", "pass",
       nullptr},
      {R"({"kind": "round", "issues": [], "summary": "", "decision": "maybe"})", nullptr,
       "Unexpected optimize check decision: maybe"},
      {R"({"kind": "round", "issues": [], "summary": "", "status": "ok"})", nullptr,
       "Unexpected optimize check status: ok"},
      {R"({"kind": "batch", "issues": [], "summary": "", "status": "pass"})", nullptr,
       "Unexpected optimize check kind: batch"},
      {R"({"kind": "round", "issues": [], "summary": ""})", nullptr,
       "Optimize check result must contain status, decision, or ok"},
      {R"({"kind": "wrong", "issues": "x", "summary": "", "status": "pass"})", nullptr,
       "Optimize check issues must be a list or tuple of strings"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.raw);
    const Json raw = Json::parse(item.raw);
    if (item.status != nullptr) {
      EXPECT_EQ(normalize_check_result(raw).status, item.status);
      continue;
    }
    try {
      normalize_check_result(raw);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), item.error);
    }
  }
}

TEST(NormalizeCheckResult, ErrorKindsMatchTheFailure) {
  // The error kinds map as follows: non-list issues raise `TypeError`, an unknown kind raises
  // `ValueError`, and a missing status, decision and ok raise `KeyError`.
  EXPECT_THROW(normalize_check_result(Json::parse(R"({"kind": "round", "issues": 3, "ok": true})")), TypeError);
  EXPECT_THROW(normalize_check_result(Json::parse(R"({"kind": "x", "issues": [], "ok": true})")), ValueError);
  EXPECT_THROW(normalize_check_result(Json::parse(R"({"kind": "round", "issues": []})")), KeyError);
}

TEST(NormalizeCheckResult, TurnsFieldsIntoText) {
  // Values are turned into text in Python style: null becomes `None`, true becomes `True`, and the
  // number 2.5 becomes `"2.5"`.
  const auto result = normalize_check_result(
      Json::parse(R"({"kind": "round", "issues": ["a", 1, null, true], "summary": 2.5, "status": "fail"})"));
  EXPECT_EQ(result.issues, (std::vector<std::string>{"a", "1", "None", "True"}));
  EXPECT_EQ(result.summary, "2.5");
  EXPECT_FALSE(result.next_option.has_value());
  const auto with_next = normalize_check_result(
      Json::parse(R"({"kind": "round", "issues": [], "summary": "s", "status": "pass", "next_option": "go"})"));
  EXPECT_EQ(with_next.next_option, "go");
}

// --- contract files --------------------------------------------------------

class ContractFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the real bundled contracts for both submit skills and adds empty script files,
    // because reading the contracts also requires each skill's script to exist.
    for (const char* skill : {kSubmitBaselineSkill, kSubmitRoundSkill}) {
      fs::create_directories(root() / skill / "references");
      fs::create_directories(root() / skill / "scripts");
      fs::copy_file(skills_root() / skill / "references" / "contract.json",
                    root() / skill / "references" / "contract.json");
    }
    write_file(root() / kSubmitBaselineSkill / "scripts" / "optimize_submit_baseline.py", "");
    write_file(root() / kSubmitRoundSkill / "scripts" / "optimize_submit_round.py", "");
  }
  fs::path root() const { return dir_.path(); }
  // Returns the `RuntimeError` message, or an empty string when the contracts load. Other
  // exception kinds propagate and fail the test.
  std::string failure() const {
    try {
      read_optimize_contracts(root());
    } catch (const RuntimeError& error) {
      return error.what();
    }
    return "";
  }
  TempDir dir_;
};

TEST_F(ContractFilesTest, ReadsTheBundleContractsInFileOrder) {
  const OptimizeContracts contracts = read_optimize_contracts(root());
  ASSERT_FALSE(contracts.baseline_state_fields.empty());
  // Field order follows the contract file: `source_operator` comes first and
  // `baseline_established` last. There is one required name per state field.
  EXPECT_EQ(contracts.baseline_state_fields.front().first, "source_operator");
  EXPECT_EQ(contracts.baseline_required_fields.back(), "baseline_established");
  EXPECT_EQ(contracts.baseline_required_fields.size(), contracts.baseline_state_fields.size());
  EXPECT_NE(std::find(contracts.round_state_required_fields.begin(), contracts.round_state_required_fields.end(),
                      "effective_metric_source"),
            contracts.round_state_required_fields.end());
}

TEST_F(ContractFilesTest, MissingOrMalformedFilesNameThePath) {
  const fs::path round_contract = root() / kSubmitRoundSkill / "references" / "contract.json";
  const fs::path baseline_contract = root() / kSubmitBaselineSkill / "references" / "contract.json";

  // Each step breaks one thing and repairs the previous break, so exactly one error is expected at
  // a time. The parser's own reason follows the path prefix for truncated JSON.
  // `round_state_optional_fields` must be an object.
  fs::remove(round_contract);
  EXPECT_EQ(failure(), "Optimize contract file does not exist: " + round_contract.string());

  write_file(round_contract, "{\"round_state_required_fields\": [");
  EXPECT_TRUE(failure().starts_with("Malformed optimize contract " + round_contract.string() + ": "))
      << failure();

  write_file(round_contract, R"({"round_state_required_fields": ["round", 3], "round_state_optional_fields": {}})");
  EXPECT_EQ(failure(), "Malformed optimize contract " + round_contract.string() +
                           ": `round_state_required_fields` must be an array of names");

  write_file(round_contract, R"({"round_state_required_fields": [], "round_state_optional_fields": {}})");
  write_file(baseline_contract, R"({"baseline_state_fields": ["a"]})");
  EXPECT_EQ(failure(),
            "Malformed optimize contract " + baseline_contract.string() + ": `baseline_state_fields` must be an object");

  const fs::path script = root() / kSubmitRoundSkill / "scripts" / "optimize_submit_round.py";
  // The missing script is reported even though the baseline contract is still malformed, so script
  // presence is checked ahead of that contract's content.
  fs::remove(script);
  EXPECT_EQ(failure(), "Skill script does not exist: " + script.string());
}

TEST(ContractLines, ListEveryBaselineFieldBetweenTheFixedLines) {
  const auto lines = baseline_state_contract_lines();
  const auto& fields = load_optimize_contracts().baseline_state_fields;
  // The lines are a fixed header, one `name: description` line per baseline field in contract
  // order, and a fixed closing rule. That gives two more lines than there are fields.
  ASSERT_EQ(lines.size(), fields.size() + 2);
  EXPECT_EQ(lines.front(), "Write `baseline/state.json` with these required fields:");
  EXPECT_EQ(lines[1], "`source_operator`: " + fields.front().second);
  EXPECT_EQ(lines.back(),
            "Set `baseline_established` to `true` only after `correctness_status` is `passed` and "
            "`benchmark_status` is `passed`.");
}

// --- the submit scripts ----------------------------------------------------

class SubmitScriptsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The workspace lives in a `relu` directory for an operator named `relu`. Generated names such
  // as `relu_perf.txt` and `opt_relu.py` derive from it.
  OptimizeWorkspace workspace_{dir_.path() / "relu", "relu"};
};

TEST_F(SubmitScriptsTest, EstablishedBaselinePassesAndLoads) {
  workspace_.with_baseline(kBaselinePerf);
  const auto result = check_baseline(workspace_.dir() / "baseline");
  EXPECT_EQ(result.kind, "baseline");
  EXPECT_EQ(result.status, "pass") << result.summary;
  EXPECT_TRUE(result.issues.empty());
  EXPECT_TRUE(baseline_gate_issues(workspace_.dir()).empty());

  const BaselineState state = load_baseline_state(workspace_.dir());
  EXPECT_EQ(state.perf_artifact, "relu_perf.txt");
  // `source_operator` resolves relative to the baseline directory without normalization, so
  // `../relu.py` stays as written.
  EXPECT_EQ(resolve_baseline_state_path(workspace_.dir(), state.source_operator),
            workspace_.dir() / "baseline" / "../relu.py");
  EXPECT_EQ(state.bench_mode, "perf-counter");
}

TEST_F(SubmitScriptsTest, BaselineCheckListsEveryProblem) {
  // Each override introduces one problem. `baseline_established` keeps its `true` value, so it
  // contradicts the failed correctness and adds its own issue. Issues appear in a fixed order, and
  // the gate reports the same list.
  workspace_.with_baseline(perf_text({{"case1", "ERROR", "12"}}),
                           Json::object({{"bench_mode", nullptr},
                                         {"test_file", "../test_missing.py"},
                                         {"correctness_status", "failed"}}));
  const auto result = check_baseline(workspace_.dir() / "baseline");
  EXPECT_EQ(result.status, "fail");
  const std::vector<std::string> expected_starts = {
      "baseline/state.json is missing required field `bench_mode`",
      "`test_file` names a file that does not exist: ../test_missing.py",
      "`correctness_status` is `failed`, expected `passed`",
      "`baseline_established` is `true` although correctness and benchmark have not both passed",
      "perf artifact is not readable by the run-eval parser: "};
  ASSERT_EQ(result.issues.size(), expected_starts.size()) << result.summary;
  for (std::size_t i = 0; i < expected_starts.size(); ++i) {
    EXPECT_TRUE(result.issues[i].starts_with(expected_starts[i])) << result.issues[i];
  }
  EXPECT_EQ(result.summary.rfind("baseline check requires fixes: ", 0), 0U);
  EXPECT_EQ(baseline_gate_issues(workspace_.dir()), result.issues);
}

TEST_F(SubmitScriptsTest, MissingOrBrokenBaselineStateIsAValueFailure) {
  // Without a baseline, loading throws `ValueError` while the gate returns a single readable issue
  // instead. Non-object JSON and an object missing required fields both throw the same kind.
  EXPECT_THROW(load_baseline_state(workspace_.dir()), ValueError);
  ASSERT_EQ(baseline_gate_issues(workspace_.dir()).size(), 1U);
  EXPECT_TRUE(baseline_gate_issues(workspace_.dir()).front().starts_with("baseline directory does not exist"));

  workspace_.with_baseline(kBaselinePerf);
  write_file(workspace_.dir() / "baseline" / "state.json", "[1, 2]");
  EXPECT_THROW(load_baseline_state(workspace_.dir()), ValueError);
  write_file(workspace_.dir() / "baseline" / "state.json", "{\"source_operator\": \"../relu.py\"}");
  EXPECT_THROW(load_baseline_state(workspace_.dir()), ValueError);
}

TEST_F(SubmitScriptsTest, CompleteRoundPassesAndPointsToTheNextRound) {
  workspace_.with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  // The arguments are the round directory, the current round, the last round and the target. Round
  // 1 of 3 points to round 2. When the current round equals the last, no next step is given.
  const auto result = check_round(workspace_.round_dir(1), 1, 3, OptimizeTarget::kernel);
  EXPECT_EQ(result.kind, "round");
  EXPECT_EQ(result.status, "pass") << result.summary;
  EXPECT_NE(result.summary.find("geomean speedup 1.25x"), std::string::npos) << result.summary;
  EXPECT_EQ(result.next_option, "start opt-round-2");
  EXPECT_FALSE(check_round(workspace_.round_dir(1), 1, 1, std::nullopt).next_option.has_value());
}

TEST_F(SubmitScriptsTest, RoundCheckFailsForEachBrokenPart) {
  workspace_.with_baseline(kBaselinePerf);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakage;
    long long current;
    std::optional<OptimizeTarget> target;
    const char* issue;
  };
  // Each case starts from a freshly written round 1 and then applies one breakage, so exactly one
  // issue is expected. The last round is 5 so a next step is always possible. The arguments to
  // `with_round` after the perf text are the metric source and state overrides.
  const std::vector<Case> cases = {
      {"missing summary", [](const fs::path& d) { fs::remove(d / "summary.md"); }, 1, {}, "missing summary.md"},
      {"failed test",
       [&](const fs::path&) { workspace_.with_round(1, kFasterPerf, "kernel", {{"correctness_status", "failed"}}); },
       1, {}, "`correctness_status` is `failed`, expected `passed`"},
      {"other round", [](const fs::path&) {}, 2, {}, "round directory is opt-round-1 but the current round is 2"},
      {"kernel view under operator target", [](const fs::path&) {}, 1, OptimizeTarget::operator_,
       "the operator optimize target requires `effective_metric_source` `total-op`, got `kernel`"},
      {"bad metric source",
       [&](const fs::path&) { workspace_.with_round(1, kFasterPerf, "wall-clock"); }, 1, {},
       "`effective_metric_source` must be one of `kernel`, `total-op`, `mixed`, got \"wall-clock\""},
      {"perf file lacks a baseline id",
       [&](const fs::path&) { workspace_.with_round(1, perf_text({{"case1", "8", "11"}})); }, 1, {},
       "perf file is not readable by the run-eval parser: "},
      {"state names a missing operator",
       [&](const fs::path&) { workspace_.with_round(1, kFasterPerf, "kernel", {{"operator_file", "gone.py"}}); },
       1, {}, "`operator_file` names a file that does not exist: gone.py"},
      {"no state", [](const fs::path& d) { fs::remove(d / "round-state.json"); }, 1, {},
       "round state is unusable: "},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    workspace_.with_round(1, kFasterPerf);
    item.breakage(workspace_.round_dir(1));
    const auto result = check_round(workspace_.round_dir(1), item.current, 5, item.target);
    EXPECT_EQ(result.status, "fail");
    ASSERT_EQ(result.issues.size(), 1U) << result.summary;
    EXPECT_TRUE(result.issues.front().starts_with(item.issue)) << result.issues.front();
  }
  // A round directory that does not exist gives exactly one issue rather than a list of missing
  // files.
  const auto missing = check_round(workspace_.round_dir(9), 9, 9, std::nullopt);
  EXPECT_EQ(missing.issues, std::vector<std::string>{"missing round directory"});
}

TEST_F(SubmitScriptsTest, FlatRecentRoundsGiveAnAdvisoryNotAFailure) {
  workspace_.with_baseline(kBaselinePerf);
  // Three rounds with identical timings show no improvement across the window. The round still
  // passes, but the next step becomes a change-of-direction warning.
  for (int round = 1; round <= 3; ++round) workspace_.with_round(round, kFasterPerf);
  const auto result = check_round(workspace_.round_dir(3), 3, 5, std::nullopt);
  EXPECT_EQ(result.status, "pass");
  ASSERT_TRUE(result.next_option.has_value());
  EXPECT_TRUE(result.next_option->starts_with("change direction: local optimum warning")) << *result.next_option;
  // Two rounds are fewer than the default window of three.
  EXPECT_EQ(check_round(workspace_.round_dir(2), 2, 5, std::nullopt).next_option, "start opt-round-3");
}

TEST_F(SubmitScriptsTest, CompletedRoundsAreTheValidOnesInNumericOrder) {
  // Round 2's null `hypothesis` makes it invalid, and `opt-round-x` has no number. Only rounds 1
  // and 10 count as completed.
  workspace_.with_baseline(kBaselinePerf)
      .with_round(1, kFasterPerf)
      .with_round(2, kFasterPerf, "kernel", {{"hypothesis", nullptr}})
      .with_round(10, kFasterPerf, "total-op");
  fs::create_directories(workspace_.dir() / "opt-round-x");
  EXPECT_EQ(iter_completed_round_directories(workspace_.dir()),
            (std::vector<fs::path>{workspace_.round_dir(1), workspace_.round_dir(10)}));
}

TEST_F(SubmitScriptsTest, RoundStateAndFilesResolve) {
  workspace_.with_baseline(kBaselinePerf).with_round(1, kFasterPerf, "mixed");
  EXPECT_EQ(load_round_state(workspace_.round_dir(1)).effective_metric_source, "mixed");
  EXPECT_EQ(resolve_round_perf_file(workspace_.round_dir(1)), workspace_.round_dir(1) / "opt_relu_perf.txt");
  EXPECT_EQ(resolve_round_operator_file(workspace_.round_dir(1)), workspace_.round_dir(1) / "opt_relu.py");
  EXPECT_EQ(inspect_round_artifacts(workspace_.round_dir(1)).operator_path,
            workspace_.round_dir(1) / "opt_relu.py");

  // Without a usable state the files are found by name.
  write_file(workspace_.round_dir(1) / "round-state.json", "{not json");
  EXPECT_THROW(load_round_state(workspace_.round_dir(1)), ValueError);
  EXPECT_EQ(resolve_round_perf_file(workspace_.round_dir(1)), workspace_.round_dir(1) / "opt_relu_perf.txt");
  fs::remove(workspace_.round_dir(1) / "opt_relu_perf.txt");
  EXPECT_FALSE(resolve_round_perf_file(workspace_.round_dir(1)).has_value());
  EXPECT_THROW(load_round_state(workspace_.round_dir(7)), ValueError);
}

class PtCleanupTest : public ::testing::Test {
 protected:
  // The switch is read by the script host, which inherits our environment
  // when it starts: restart the hosts around each change.
  static void set_switch(const char* value) {
    // Hosts are shut down before the variable changes so the next host starts with the new value.
    shut_down_skill_hosts();
    if (value == nullptr) {
      ::unsetenv("OPFORGE_OPTIMIZE_DELETE_PT_FILES");
    } else {
      ::setenv("OPFORGE_OPTIMIZE_DELETE_PT_FILES", value, 1);
    }
  }
  // Unsets the switch after each test so later tests start with cleanup disabled.
  void TearDown() override { set_switch(nullptr); }
  TempDir dir_;
};

TEST_F(PtCleanupTest, RemovesNothingUnlessEnabledThenReportsWorkspaceRelativeNames) {
  const fs::path ws = dir_.path() / "ws";
  const fs::path outside = dir_.path() / "keep.pt";
  write_file(ws / "relu_result.pt", "x");
  write_file(ws / "baseline" / "b.pt", "x");
  write_file(ws / "opt-round-2" / "d.pt", "x");
  write_file(ws / "opt-round-10" / "c.pt", "x");
  write_file(ws / "opt-round-10" / "notes.md", "x");
  // A plain file whose name looks like a round directory is treated as a top-level `.pt` file.
  write_file(ws / "opt-round-3.pt", "x");  // a file, not a round directory
  write_file(outside, "x");
  fs::create_symlink(outside, ws / "opt-round-2" / "link.pt");

  set_switch(nullptr);
  EXPECT_TRUE(cleanup_workspace_pt_files(ws).empty());
  EXPECT_TRUE(fs::exists(ws / "relu_result.pt"));

  set_switch("1");
  // The result lists top-level files first, then files under subdirectories, each sorted as text,
  // so `opt-round-10` precedes `opt-round-2`. The symlink itself is removed, its target outside
  // the workspace is kept, and non-`.pt` files are untouched.
  EXPECT_EQ(cleanup_workspace_pt_files(ws),
            (std::vector<std::string>{"opt-round-3.pt", "relu_result.pt", "baseline/b.pt", "opt-round-10/c.pt",
                                      "opt-round-2/d.pt", "opt-round-2/link.pt"}));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(ws / "opt-round-10" / "notes.md"));
}

// Linked checkpoint directories hold the user's files elsewhere: neither our
// walk nor the script itself cleans through them.
TEST_F(PtCleanupTest, LinkedBaselineAndRoundDirectoriesAreLeftAlone) {
  const fs::path ws = dir_.path() / "ws";
  const fs::path outside = dir_.path() / "elsewhere";
  write_file(ws / "kernel_result.pt", "x");
  write_file(outside / "baseline" / "b.pt", "keep");
  write_file(outside / "round" / "r.pt", "keep");
  fs::create_directory_symlink(outside / "baseline", ws / "baseline");
  fs::create_directory_symlink(outside / "round", ws / "opt-round-4");

  set_switch("1");
  // Directory symlinks named `baseline` and `opt-round-N` are not entered. Calling the
  // per-directory cleanup on them directly also removes nothing.
  EXPECT_EQ(cleanup_workspace_pt_files(ws), std::vector<std::string>{"kernel_result.pt"});
  EXPECT_TRUE(cleanup_dir_pt_files(ws / "opt-round-4").empty());
  EXPECT_TRUE(cleanup_dir_pt_files(ws / "baseline").empty());
  EXPECT_TRUE(fs::exists(outside / "baseline" / "b.pt"));
  EXPECT_TRUE(fs::exists(outside / "round" / "r.pt"));
}

// --- naming ----------------------------------------------------------------

TEST(OptimizeNaming, OperatorFileSkipsGeneratedFiles) {
  TempDir dir;
  // `test_`, `bench_` and `opt_` prefixes and `__init__.py` are not candidates, leaving
  // `kernel.py`. Adding `triton_kernel.py` makes two candidates. Find then returns nothing,
  // resolve throws listing both, and a `k*` pattern narrows the choice back to one.
  for (const char* name : {"kernel.py", "test_kernel.py", "bench_kernel.py", "opt_kernel.py", "__init__.py"}) {
    write_file(dir / name, "");
  }
  EXPECT_EQ(resolve_batch_optimize_operator_file(dir.path()), dir / "kernel.py");
  EXPECT_EQ(find_optimize_operator_file(dir.path()), dir / "kernel.py");
  write_file(dir / "triton_kernel.py", "");
  EXPECT_FALSE(find_optimize_operator_file(dir.path()).has_value());
  try {
    resolve_batch_optimize_operator_file(dir.path());
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "found multiple candidate operator files: kernel.py, triton_kernel.py");
  }
  EXPECT_EQ(resolve_batch_optimize_operator_file(dir.path(), std::string("k*")), dir / "kernel.py");
}

TEST(OptimizeNaming, RoundNumbersComeOnlyFromExactNames) {
  // Only digits may follow `opt-round-`, and leading zeros are allowed, so `007` gives 7. An empty
  // suffix, letters, a sign or a trailing space all give no number.
  EXPECT_EQ(round_directory_number("opt-round-12"), 12U);
  EXPECT_EQ(round_directory_number("opt-round-007"), 7U);
  for (const char* name : {"opt-round-", "opt-round-1a", "opt-round--1", "round-1", "opt-round-1 "}) {
    EXPECT_FALSE(round_directory_number(name).has_value()) << name;
  }
  TempDir dir;
  for (const char* name : {"opt-round-10", "opt-round-2", "opt-round-x"}) fs::create_directories(dir / name);
  write_file(dir / "opt-round-3", "a file");
  // Only directories count, so the file `opt-round-3` is excluded. They are ordered by number, so
  // 2 comes before 10.
  EXPECT_EQ(numbered_round_directories(dir.path()),
            (std::vector<fs::path>{dir / "opt-round-2", dir / "opt-round-10"}));
}

}  // namespace
}  // namespace opforge
