// convert through the binary with the fake codex and the stand-in run-eval
// skill on the relu example: what the agent is given on each attempt, how
// the command checks the converted operator itself, and what it prints and
// returns on every path of the check.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "opforge/process/child_process.hpp"
#include "support/generation_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// Returns the inputs as floats without applying relu. It still imports and runs, but its result
// differs from the example's, so the comparison fails.
const std::string kWrongRelu = "def relu(values):\n    return [float(value) for value in values]\n";

// Reads a file from the checked-in relu example, the source of every operator, test and harness
// used here.
std::string example(const std::string& name) { return read_file(testing::source_dir() / "examples/relu" / name); }

// One agent launch that writes `text` as the converted operator; without
// text it writes nothing.
Json launch(const std::optional<std::string>& text, Json extra_steps = Json::array()) {
  // The write step comes first so that extra steps act after the conversion exists, as in the
  // original-changed case, which then appends to relu.py.
  Json steps = Json::array();
  if (text) steps.push_back({{"action", "write_file"}, {"path", "triton_relu.py"}, {"text", *text}});
  for (auto& step : extra_steps) steps.push_back(step);
  return {{"steps", steps}, {"exit_code", 0}};
}

// The fake agent takes its behaviour for each launch from this list of per-launch scenarios.
Json launches(std::vector<Json> each) { return {{"invocations", each}}; }

class ConvertTest : public testing::GenerationFixture {
 protected:
  // Copies the operator, the standalone test and the differential harness from the example, then
  // snapshots the workspace as the baseline for expect_left. CheckOutcomes calls this again after
  // removing the workspace, so each case starts fresh.
  void SetUp() override {
    GenerationFixture::SetUp();
    write_file(workspace() / "relu.py", example("relu.py"));
    write_file(workspace() / "test_relu.py", example("test_relu.py"));
    write_file(workspace() / "differential_test_relu.py", example("differential_test_relu.py"));
    before_ = testing::workspace_snapshot(workspace());
  }

  [[nodiscard]] fs::path ws(const std::string& name) const { return workspace() / name; }
  // Kept outside the workspace so that recording harness runs never appears as an added workspace
  // file.
  [[nodiscard]] fs::path runs_log() const { return dir_ / "harness-runs.log"; }

  // The differential harness also notes every operator it is run against.
  void count_harness_runs() {
    // Inserts code after the harness's first line that appends the basename of the operator under
    // test to the runs log. The operator comes from OPFORGE_OPERATOR_FILE, or argv[1] when that is
    // unset. Json::dump writes the path as a quoted string that Python reads as a literal for the
    // plain paths used here.
    std::string harness = example("differential_test_relu.py");
    const std::size_t body = harness.find('\n') + 1;
    harness.insert(body, "import os as _os, sys as _sys\nwith open(" + Json(runs_log().string()).dump() +
                             ", 'a') as _log:\n    _log.write(_os.path.basename(_os.environ.get("
                             "'OPFORGE_OPERATOR_FILE') or _sys.argv[1]) + '\\n')\n");
    write_file(ws("differential_test_relu.py"), harness);
    // Snapshots again because the harness itself changed; otherwise expect_left would report it as
    // modified.
    before_ = testing::workspace_snapshot(workspace());
  }
  // Keeps one entry per run, duplicates included, so the multiset shows how often each operator
  // ran. A missing log means no run at all.
  [[nodiscard]] std::multiset<std::string> harness_runs() const {
    std::multiset<std::string> runs;
    if (!fs::exists(runs_log())) return runs;
    std::istringstream lines(read_file(runs_log()));
    for (std::string line; std::getline(lines, line);) runs.insert(line);
    return runs;
  }

  // The workspace holds what it held before, unchanged, plus exactly `added`.
  void expect_left(const std::set<std::string>& added) const {
    // Log files are left out of the current snapshot, so logs the command writes are not counted
    // as additions.
    const auto now = testing::workspace_snapshot_without_logs(workspace());
    std::set<std::string> extra;
    for (const auto& [name, text] : now) {
      const auto before = before_.find(name);
      if (before == before_.end()) {
        extra.insert(name);
      } else {
        EXPECT_EQ(text, before->second) << name;
      }
    }
    // Every file present before must still exist, and the new names must be exactly the ones in
    // added.
    for (const auto& [name, text] : before_) EXPECT_TRUE(now.count(name)) << name << " is gone";
    EXPECT_EQ(extra, added);
  }

  [[nodiscard]] std::vector<std::string> prompts() const {
    std::vector<std::string> all;
    // Each recorded invocation carries the prompt the agent was given.
    for (const Json& call : invocations()) all.push_back(call["prompt"].get<std::string>());
    return all;
  }
};

// A converted operator equal to relu.py passes the first check, so there is one launch and no
// verification summary on stderr.
TEST_F(ConvertTest, FirstAttemptThatPassesLaunchesOnceAndPrintsNoSummary) {
  agent_.set_scenario(launch(example("relu.py")));
  const CommandResult result = run({"convert", "-i", operator_file()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(invocations().size(), 1u);
  EXPECT_EQ(result.err.find("Convert verification"), std::string::npos) << result.err;
  // The original ran once as the oracle, the conversion once against it.
  expect_left({"triton_relu.py", "relu_result.pt", "triton_relu_result.pt"});
}

// The first attempt fails and the second passes. The repair prompt is the first prompt followed by
// the follow-up header and the full failure summary. The harness log shows relu.py run once as the
// baseline and triton_relu.py once per check, so the baseline result is reused for the second
// check.
TEST_F(ConvertTest, FailedCheckSendsTheAgentBackOnceAndTheOriginalRunsOnlyOnce) {
  count_harness_runs();
  agent_.set_scenario(launches({launch(kWrongRelu), launch(example("relu.py"))}));
  const CommandResult result = run({"convert", "-i", operator_file()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  const std::string repair_head =
      sent[0] +
      "\n\nFollow-up convert verification failed.\nUse this follow-up failure context to repair the converted "
      "output or its reused/generated test, then rerun the same convert workflow expectations.\n\n"
      "Convert verification failed.\nDifferential test file: " +
      ws("differential_test_relu.py").string() + "\nOriginal operator: " + operator_file() +
      "\nConverted operator: " + ws("triton_relu.py").string() + "\nBaseline result: " +
      ws("relu_result.pt").string() + "\nCandidate result: " + ws("triton_relu_result.pt").string() +
      "\nComparison result: compare-result failed.";
  EXPECT_EQ(sent[1], repair_head);
  EXPECT_EQ(harness_runs(), (std::multiset<std::string>{"relu.py", "triton_relu.py", "triton_relu.py"}));
  EXPECT_EQ(result.err.find("Convert verification"), std::string::npos);
}

// Only one launch entry is scripted, yet two invocations are recorded: a failed check sends the
// agent back once. The second failure ends with exit 1 and the summary as the last stderr text.
TEST_F(ConvertTest, TwoFailedChecksEndWithTheSecondSummaryOnStderr) {
  agent_.set_scenario(launches({launch(kWrongRelu)}));
  const CommandResult wrong = run({"convert", "-i", operator_file()});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(invocations().size(), 2u);
  EXPECT_TRUE(wrong.err.ends_with("\nComparison result: compare-result failed.\n")) << wrong.err;
  EXPECT_NE(wrong.err.find("Convert verification failed.\nDifferential test file: "), std::string::npos);

  // Clears the recorded invocations and the previous conversion, so the second run starts with no
  // converted operator.
  fs::remove(agent_.record_path());
  fs::remove(ws("triton_relu.py"));
  // The agent writes nothing on either attempt, so the summary names the missing operator and the
  // second prompt ends with that summary.
  agent_.set_scenario(launches({launch(std::nullopt)}));
  const CommandResult missing = run({"convert", "-i", operator_file()});
  EXPECT_EQ(missing.exit_code, 1);
  const std::string summary =
      "Convert verification failed.\nConverted operator does not exist: " + ws("triton_relu.py").string();
  EXPECT_TRUE(missing.err.ends_with(summary + "\n")) << missing.err;
  const std::vector<std::string> sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].ends_with("\n\n" + summary));
}

// The paths of the check that guard a real fault, each in its own workspace
// setup: what the command returns, how often the agent ran, and the line
// that says why.
TEST_F(ConvertTest, CheckOutcomes) {
  // The absolute path under the fixture's temporary directory, as the command reports the original
  // operator.
  const std::string original_modified =
      "Original operator was modified during conversion: " + (dir_.path() / "relu-ws/relu.py").string();
  // launches is the expected number of agent runs: 2 where a failed check sends the agent back, 1
  // where the first check passes or the agent itself is killed.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    Json scenario;
    std::vector<std::string> extra_args;
    int exit_code;
    std::size_t launches;
    std::string err_has;
  } cases[] = {
      // The agent edited the oracle it is compared against.
      {"original changed", [](const fs::path&) {},
       launch(example("relu.py"),
              Json::array({{{"action", "write_file"}, {"path", "relu.py"}, {"text", "x"}, {"append", true}}})),
       {}, 1, 2, original_modified},
      // A plain test_relu.py found while differential was preferred is a
      // standalone test and passes as one.
      {"fallback test",
       [](const fs::path& workspace) {
         fs::remove(workspace / "differential_test_relu.py");
         std::string plain = example("test_relu.py");
         write_file(workspace / "test_relu.py", plain.substr(plain.find('\n') + 1));
       },
       launch(example("relu.py")), {}, 0, 1, ""},
      // A test whose metadata says standalone runs standalone whatever was asked.
      {"standalone metadata",
       [](const fs::path& workspace) { fs::rename(workspace / "test_relu.py", workspace / "differential_test_relu.py"); },
       launch(example("relu.py")), {}, 0, 1, ""},
      {"several standalone candidates",
       [](const fs::path& workspace) {
         fs::remove(workspace / "differential_test_relu.py");
         fs::rename(workspace / "test_relu.py", workspace / "test_a.py");
         write_file(workspace / "test_b.py", example("test_relu.py"));
       },
       launch(example("relu.py")), {"--test-mode", "standalone"}, 1, 2,
       "convert verification found multiple reusable standalone test files. Expected " +
           (dir_.path() / "relu-ws/test_relu.py").string() + " or exactly one test_*.py file in " +
           (dir_.path() / "relu-ws").string() + "."},
      // An agent killed by a signal: the shell's status, no check.
      {"agent killed", [](const fs::path&) {}, Json{{"steps", Json::array({{{"action", "crash"}, {"signal", "KILL"}}})}},
       {}, 128 + SIGKILL, 1, ""},
  };
  // Each case rebuilds the workspace from scratch and clears the invocation record, so no case
  // sees another's files or launches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspace());
    SetUp();
    fs::remove(agent_.record_path());
    c.setup(workspace());
    agent_.set_scenario(c.scenario);
    std::vector<std::string> args{"convert", "-i", operator_file()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const CommandResult result = run(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(invocations().size(), c.launches);
    if (!c.err_has.empty()) {
      EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
    }
    // Whatever path the check took, no .codex/skills directory may be left in the workspace.
    EXPECT_FALSE(fs::exists(workspace() / ".codex/skills"));
  }
}

// A relu_result.pt stored by run-test is reused instead of running the original again, provided it
// is newer than both the test and the operator.
TEST_F(ConvertTest, StoredBaselineIsReusedOnlyWhenNewerThanTheTestAndTheOriginal) {
  count_harness_runs();
  const CommandResult archived = run({"run-test", "--test-file", ws("differential_test_relu.py").string(),
                                      "--operator-file", operator_file()});
  ASSERT_EQ(archived.exit_code, 0) << archived.err;
  ASSERT_TRUE(fs::exists(ws("relu_result.pt")));
  // Clears the log so that only runs made by convert are counted.
  fs::remove(runs_log());

  agent_.set_scenario(launch(example("relu.py")));
  ASSERT_EQ(run({"convert", "-i", operator_file()}).exit_code, 0);
  // Only the conversion ran, so the archived baseline was reused.
  EXPECT_EQ(harness_runs(), std::multiset<std::string>{"triton_relu.py"});

  // Older than the test: it may come from another test; the original runs.
  fs::remove(runs_log());
  fs::remove(ws("triton_relu.py"));
  // Rewrites the baseline and dates it one hour before the harness, making it older than the test
  // so it must not be reused.
  write_file(ws("relu_result.pt"), R"({"format": "opforge-result", "version": 1, "cases": {}})");
  fs::last_write_time(ws("relu_result.pt"), fs::last_write_time(ws("differential_test_relu.py")) - std::chrono::hours(1));
  const CommandResult stale = run({"convert", "-i", operator_file()});
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  // Both operators ran, so the original regenerated the baseline.
  EXPECT_EQ(harness_runs(), (std::multiset<std::string>{"relu.py", "triton_relu.py"}));
}

// Each usage error exits 2 before any agent launch. The workspace stays exactly as snapshotted,
// including the pre-existing triton_relu.py.
TEST_F(ConvertTest, UsageProblemsStopBeforeTheAgentAndTouchNothing) {
  write_file(ws("triton_relu.py"), "old\n");
  before_ = testing::workspace_snapshot(workspace());
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err_has;
  } cases[] = {
      {{"convert", "-i", operator_file(), "-o", operator_file(), "--force-overwrite"}, 2,
       "opforge: error: Output path must differ from the input operator file: " + operator_file()},
      {{"convert", "-i", operator_file()}, 2,
       "Output file already exists: " + ws("triton_relu.py").string() + ". Use --force-overwrite to replace it."},
      {{"convert", "-i", (workspace() / "missing.py").string()}, 2, "Input path does not exist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CommandResult result = run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
    EXPECT_TRUE(invocations().empty());
    expect_left({});
  }
  // A second .py file beside the operator makes a directory input ambiguous, and the error lists
  // both candidates.
  write_file(ws("other.py"), "x = 1\n");
  const CommandResult several = run({"convert", "-i", workspace().string()});
  EXPECT_EQ(several.exit_code, 2);
  EXPECT_NE(several.err.find("found multiple candidate operator files: other.py, relu.py"), std::string::npos)
      << several.err;
}

TEST_F(ConvertTest, CtrlCDuringTheCheckEndsWithoutASecondAttemptAndRestoresTheWorkspace) {
  const fs::path started = dir_.path() / "harness-started";
  std::string harness = example("differential_test_relu.py");
  // The harness creates a marker file and then sleeps 60 seconds, so the test knows the check is
  // running before it sends SIGINT.
  harness.insert(harness.find('\n') + 1, "import time as _t\nopen(" + Json(started.string()).dump() +
                                             ", 'w').close()\n_t.sleep(60)\n");
  write_file(ws("differential_test_relu.py"), harness);
  before_ = testing::workspace_snapshot(workspace());
  agent_.set_scenario(launch(kWrongRelu));
  ChildProcess opforge = start({"convert", "-i", operator_file()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 seconds for the marker, in 50 ms steps.
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(started));
  ::kill(opforge.pid(), SIGINT);
  const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  // 130 is 128 plus SIGINT. Only one launch happened, and only the converted operator was added,
  // with no result files from the interrupted check.
  EXPECT_EQ(outcome_return_code(*outcome), 130);
  EXPECT_EQ(invocations().size(), 1u);
  expect_left({"triton_relu.py"});
}

// The differential check run on a remote host over SSH (a real sshd on the
// loopback address that shares our file system).
class ConvertRemoteTest : public testing::SshdTest {
 protected:
  // The last argument 0 keeps any OPFORGE_APP_ROOT already in the environment and fills in the
  // binary's directory only when none is set. This happens before the sshd suite starts.
  static void SetUpTestSuite() {
    ::setenv("OPFORGE_APP_ROOT", testing::opforge_binary().parent_path().c_str(), 0);
    SshdTest::SetUpTestSuite();
  }
  void SetUp() override {
    SshdTest::SetUp();
    // Stops here when the base fixture skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(workspace());
    for (const char* name : {"relu.py", "differential_test_relu.py"}) {
      write_file(workspace() / name, example(name));
    }
    // remote-root is the directory passed with --remote-workdir, and tmp becomes TMPDIR for the
    // run.
    fs::create_directories(dir_ / "remote-root");
    fs::create_directories(dir_ / "tmp");
  }
  [[nodiscard]] fs::path workspace() const { return dir_ / "relu-ws"; }

  CommandResult convert(const Json& scenario) const {
    agent_.set_scenario(scenario);
    testing::RunOptions options;
    options.env = agent_.env();
    // The sshd wrapper directory goes first on PATH, so the programs it holds are found before any
    // others of the same name.
    options.env["PATH"] = sshd().wrapper_dir().string() + ":" + options.env["PATH"];
    options.env["TMPDIR"] = (dir_ / "tmp").string();
    // The remote target and work directory come only from the flags, never from the test's own
    // environment.
    options.unset = {"OPFORGE_REMOTE_TARGET", "OPFORGE_REMOTE_WORKDIR"};
    options.cwd = workspace();
    options.timeout_seconds = 120;
    return testing::run_opforge({"convert", "-i", (workspace() / "relu.py").string(), "--remote", sshd().target(),
                                 "--remote-workdir", (dir_ / "remote-root").string()},
                                options);
  }

  testing::TempDir dir_;
  testing::FakeAgentSetup agent_{dir_.path()};
};

TEST_F(ConvertRemoteTest, DifferentialCheckRunsBothOperatorsOnTheRemoteHost) {
  const CommandResult pass = convert(launch(example("relu.py")));
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  EXPECT_EQ(agent_.records("invocation").size(), 1u);
  // Remote harness output streams to stderr as it runs; the remote work
  // directories are gone afterwards.
  EXPECT_NE(pass.err.find("case n4096: 4096 values"), std::string::npos) << pass.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "remote-root"));

  fs::remove(workspace() / "triton_relu.py");
  fs::remove(agent_.record_path());
  // A wrong conversion left in place over both attempts fails with exit 1 after two launches, with
  // the comparison failure as the last stderr text.
  const CommandResult fail = convert(launches({launch(kWrongRelu)}));
  EXPECT_EQ(fail.exit_code, 1) << fail.err;
  EXPECT_EQ(agent_.records("invocation").size(), 2u);
  EXPECT_TRUE(fail.err.ends_with("Comparison result: compare-result failed.\n")) << fail.err;
}

}  // namespace
}  // namespace opforge
