// gen-test, gen-bench and gen-eval through the binary with the fake codex:
// what the agent was given, what the user sees, and that the workspace ends
// as it began plus the agent's own output.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "support/generation_fixture.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::process_gone;
using testing::read_file;
using testing::RunOptions;
using testing::write_file;

namespace fs = std::filesystem;

using testing::workspace_snapshot;

// No members of its own; the fixture supplies the workspace, run(), start(), the fake agent and
// the restore check.
class GenerationTest : public testing::GenerationFixture {};

// Replays the recorded exec JSON stream, then writes `file` with `text`, and exits 0.
Json write_test_scenario(const std::string& file, const std::string& text) {
  return {{"steps",
           Json::array({{{"action", "replay"}, {"fixture", "codex-exec-json.stdout"}},
                        {{"action", "write_file"}, {"path", file}, {"text", text}}})},
          {"exit_code", 0}};
}

TEST_F(GenerationTest, StreamingGenTestShowsTheStreamAndLeavesOnlyTheHarness) {
  agent_.set_scenario(write_test_scenario("test_relu.py", "def test_relu(): pass\n"));
  const CommandResult result = run({"gen-test", "-i", operator_file()});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const std::vector<Json> calls = invocations();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> argv = calls[0]["argv"];
  // Fixed head of the non-interactive launch; the prompt must be the only argument after it.
  const std::vector<std::string> expected_head = {
      "codex", "exec", "--cd", workspace().string(), "--skip-git-repo-check", "--sandbox",
      "danger-full-access", "--ephemeral", "--json"};
  ASSERT_EQ(argv.size(), expected_head.size() + 1);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), argv.begin()));
  const std::string prompt = argv.back();
  EXPECT_EQ(prompt.rfind("Generate correctness tests for the operator file.\n", 0), 0u) << prompt;
  // The prompt names the absolute output path the agent must write.
  EXPECT_NE(prompt.find("Requested output: " + (workspace() / "test_relu.py").string()),
            std::string::npos);
  // The agent found its skill staged, and standard input was closed.
  const std::vector<std::string> seen = calls[0]["workspace_files"];
  EXPECT_NE(std::find(seen.begin(), seen.end(), ".codex/skills/triton-npu-gen-test/SKILL.md"),
            seen.end());
  EXPECT_NE(calls[0]["stdin"]["state"], "open");

  EXPECT_NE(result.out.find("Let me look at relu.py first."), std::string::npos) << result.out;
  // A tool event from the stream is rendered for the user rather than shown as raw JSON.
  EXPECT_NE(result.out.find("[tool:start] exec item_2"), std::string::npos);
  // Streamed output is not printed a second time.
  const std::string done = "Done: I read relu.py and wrote test_relu.py";
  EXPECT_EQ(result.out.find(done), result.out.rfind(done));

  const std::map<std::string, std::string> files = workspace_snapshot(workspace());
  // Any file whose relative path contains show-output is the saved copy of the stream.
  const auto log = std::find_if(files.begin(), files.end(), [](const auto& entry) {
    return entry.first.find("show-output") != std::string::npos;
  });
  ASSERT_NE(log, files.end());
  EXPECT_NE(log->second.find("Let me look at relu.py first."), std::string::npos);
  // The harness is the only file added.
  expect_restored({{"test_relu.py", "def test_relu(): pass\n"}});
}

TEST_F(GenerationTest, BufferedRunPrintsTheCapturedOutputOnceAtTheEnd) {
  // The agent prints a diff between two plain lines.
  agent_.set_scenario({{"steps", Json::array({{{"action", "print"},
                                               {"text", "summary line\ndiff --git a/x b/x\n"
                                                        "@@ -1 +1 @@\n-old\n+new\nafter diff\n"}}})},
                       {"exit_code", 0}});
  const CommandResult result = run({"gen-bench", "-i", operator_file(), "--no-stream-output"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> argv = invocations().at(0)["argv"];
  // Buffered mode launches without --json, so the agent's output is plain text.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--json"), 0);
  // The diff, from its header through the hunk lines, is dropped; only the lines around it are
  // printed.
  EXPECT_EQ(result.out, "summary line\nafter diff\n");
  expect_restored();
}

// Interactive launches hand the terminal to the agent: no exec, no
// --ephemeral (Codex refuses it outside exec), output straight through.
TEST_F(GenerationTest, InteractiveRunGivesTheAgentOurStreams) {
  agent_.set_scenario({{"steps", Json::array({{{"action", "print"}, {"text", "hello from the agent\n"}}})},
                       {"exit_code", 3}});
  const CommandResult result = run({"gen-eval", "-i", operator_file(), "--interact"});
  // The agent's exit code 3 is passed through as opforge's status.
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "hello from the agent\n");
  const std::vector<std::string> argv = invocations().at(0)["argv"];
  // Four arguments: program, --cd, workspace, prompt.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
            (std::vector<std::string>{"codex", "--cd", workspace().string()}));
  // The gen-eval prompt begins with the repair instruction.
  EXPECT_EQ(argv[3].rfind("Repair the operator when needed", 0), 0u) << argv[3];
  expect_restored();
}

// Ctrl-C in an interactive session reaches the whole foreground group and
// is the agent's to answer; SIGTERM still ends the run with its clean-up.
TEST_F(GenerationTest, InteractiveSessionLeavesCtrlCToTheAgent) {
  const struct {
    int signal_number;
    int exit_code;
  } cases[] = {{SIGINT, 0}, {SIGTERM, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number);
    fs::remove(agent_.record_path());
    // Marker written after the trap is set, so the signal can't arrive before the agent is ready
    // for it.
    const fs::path ready = dir_ / "agent-ready";
    fs::remove(ready);
    agent_.set_scenario({{"steps", Json::array({{{"action", "trap_signals"}, {"signals", {"INT"}}, {"then", "ignore"}},
                                                {{"action", "write_file"}, {"path", ready.string()}, {"text", "1"}},
                                                {{"action", "sleep"}, {"seconds", 3}}})},
                         {"exit_code", 0}});
    ChildProcess opforge = start({"gen-test", "-i", operator_file(), "--interact"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(ready));
    ::kill(-opforge.pid(), c.signal_number);  // the terminal signals the foreground group
    const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(20));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_return_code(*outcome), c.exit_code);
    // The agent recorded exactly one SIGINT.
    if (c.signal_number == SIGINT) EXPECT_EQ(agent_.records("signal").size(), 1u);
    expect_restored();
  }
}

TEST_F(GenerationTest, ExistingOutputNeedsForceOverwrite) {
  // Existing output first, then a fresh snapshot, so the restore check expects that file to
  // remain.
  write_file(workspace() / "test_relu.py", "old harness\n");
  before_ = workspace_snapshot(workspace());
  const CommandResult refused = run({"gen-test", "-i", operator_file()});
  // Refused as a usage error before any launch.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "Output file already exists: " + (workspace() / "test_relu.py").string() +
                             ". Use --force-overwrite to replace it.\n");
  EXPECT_TRUE(invocations().empty());
  expect_restored();

  // A forced run whose agent writes nothing, so the old file is removed and not replaced.
  agent_.set_scenario({{"steps", Json::array()}, {"exit_code", 0}});
  const CommandResult forced =
      run({"gen-test", "-i", operator_file(), "--force-overwrite", "--verbose"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.err.find("removed existing output file " +
                            (workspace() / "test_relu.py").string()),
            std::string::npos)
      << forced.err;
  // The old output was removed before the agent ran and not put back afterwards.
  EXPECT_FALSE(fs::exists(workspace() / "test_relu.py"));
}

TEST_F(GenerationTest, OutputNamingTheOperatorItselfIsRefusedBeforeAnythingIsTouched) {
  // A subdirectory and a symlink let the same operator be named four ways: relative, absolute,
  // through "..", and through the link.
  fs::create_directories(workspace() / "sub");
  fs::create_symlink(workspace() / "relu.py", workspace() / "alias.py");
  before_ = workspace_snapshot(workspace());
  for (const char* command : {"gen-test", "gen-bench", "gen-eval"}) {
    for (const std::string output : {std::string("relu.py"), operator_file(), std::string("sub/../relu.py"),
                                     std::string("alias.py")}) {
      SCOPED_TRACE(std::string(command) + " -o " + output);
      const CommandResult result = run({command, "-i", operator_file(), "-o", output, "--force-overwrite"});
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_NE(result.err.find("opforge: error: Output path must differ from the input operator file: " +
                                operator_file() + "\n"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(invocations().empty());
      // Each refusal leaves the snapshot unchanged.
      expect_restored();
    }
  }
}

// A second run in a workspace that a run is using stops before it changes
// anything; the first run's staged files stay where its agent expects them.
TEST_F(GenerationTest, SecondRunInTheSameWorkspaceIsRefused) {
  // An earlier bench file that the second, forced run would remove if it got that far.
  write_file(workspace() / "bench_relu.py", "old bench\n");
  before_ = workspace_snapshot(workspace());
  agent_.set_scenario({{"steps", Json::array({{{"action", "hang"}}})}});
  ChildProcess first = start({"gen-test", "-i", operator_file()});
  // Waits until the first run's agent is running, so the workspace is in use.
  ASSERT_EQ(await_records("invocation").size(), 1u);

  const CommandResult second = run({"gen-bench", "-i", operator_file(), "--force-overwrite"});
  // The second run is refused with exit 1 and a message naming the workspace.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "Another opforge run is using " + workspace().string() + "\n");
  EXPECT_EQ(invocations().size(), 1u);
  EXPECT_EQ(read_file(workspace() / "bench_relu.py"), "old bench\n");
  // The first run's staged skill stays where its agent expects it.
  EXPECT_TRUE(fs::exists(workspace() / ".codex/skills/triton-npu-gen-test/SKILL.md"));

  ::kill(first.pid(), SIGTERM);
  const std::optional<ChildOutcome> outcome = first.wait_for(Seconds(20));
  ASSERT_TRUE(outcome.has_value());
  // 143 = 128 + SIGTERM; the first run still restores the workspace.
  EXPECT_EQ(outcome_return_code(*outcome), 128 + SIGTERM);
  expect_restored();
}

TEST_F(GenerationTest, TargetsFollowTheCommandAndItsModes) {
  // A directory at the differential output path is refused as a usage error.
  fs::create_directories(workspace() / "differential_test_relu.py");
  const CommandResult directory =
      run({"gen-test", "-i", operator_file(), "--test-mode", "differential"});
  EXPECT_EQ(directory.exit_code, 2);
  EXPECT_EQ(directory.err, "Output path is a directory: " +
                               (workspace() / "differential_test_relu.py").string() +
                               ". Choose a file path instead.\n");
  fs::remove(workspace() / "differential_test_relu.py");

  // gen-eval keeps archived outputs unless forced, and ignores -o.
  agent_.set_scenario({{"steps", Json::array()}, {"exit_code", 0}});
  write_file(workspace() / "relu_result.pt", "{}");
  write_file(workspace() / "relu_perf.txt", "a 1 2\n");
  write_file(workspace() / "x.py", "mine\n");
  // Without --force-overwrite, earlier result files stay; the agent writes nothing and x.py keeps
  // its text.
  const CommandResult kept = run({"gen-eval", "-i", operator_file(), "-o", "x.py"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_TRUE(fs::exists(workspace() / "relu_result.pt"));
  EXPECT_EQ(read_file(workspace() / "x.py"), "mine\n");

  // Forced: the result and perf files are removed, while x.py stays and is not named in the
  // verbose output.
  const CommandResult forced = run({"gen-eval", "-i", operator_file(), "--force-overwrite", "--verbose"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(workspace() / "relu_result.pt"));
  EXPECT_FALSE(fs::exists(workspace() / "relu_perf.txt"));
  EXPECT_TRUE(fs::exists(workspace() / "x.py"));
  EXPECT_EQ(forced.err.find("x.py"), std::string::npos) << forced.err;
}

TEST_F(GenerationTest, InputErrorsAreUsageErrors) {
  // A second .py file makes a directory input ambiguous.
  write_file(workspace() / "other.py", "def other(): pass\n");
  const CommandResult ambiguous = run({"gen-test", "-i", workspace().string()});
  EXPECT_EQ(ambiguous.exit_code, 2);
  EXPECT_NE(ambiguous.err.find("opforge: error: "), std::string::npos) << ambiguous.err;
  // A missing input file is a usage error too.
  const CommandResult missing = run({"gen-bench", "-i", (workspace() / "nope.py").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("Input path does not exist: " + (workspace() / "nope.py").string()),
            std::string::npos);
  EXPECT_TRUE(invocations().empty());
}

TEST_F(GenerationTest, ToolLoggingTracesTheRunAndRemovesTheHooks) {
  agent_.set_scenario(
      {{"steps", Json::array({{{"action", "run_hook"},
                               {"event", "PreToolUse"},
                               {"tool_name", "Bash"},
                               {"tool_input", {{"command", "cat relu.py"}}}},
                              {{"action", "replay"}, {"fixture", "codex-exec-json.stdout"}}})},
       {"exit_code", 0}});
  const CommandResult result = run({"gen-test", "-i", operator_file(), "--log-tools"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const Json call = invocations().at(0);
  const std::vector<std::string> argv = call["argv"];
  EXPECT_EQ(argv.back().rfind("Generate correctness tests", 0), 0u);
  // The hooks are effective on the command line and trusted for this run only.
  EXPECT_TRUE(call["overrides"].contains("hooks.PreToolUse"));
  EXPECT_TRUE(call["overrides"].contains("hooks.state")) << call["overrides"].dump();
  const std::vector<std::string> seen = call["workspace_files"];
  // The hook policy file was staged for the agent.
  EXPECT_NE(std::find(seen.begin(), seen.end(), ".codex/opforge-hooks/policy.json"), seen.end());
  // The hook actually ran.
  EXPECT_FALSE(agent_.records("hook").empty());

  // One agent_invocation event, tool events from the stream and the summary.
  fs::path trace;
  // Searches all of opforge-logs; if several files match, the last one found wins.
  for (const auto& entry : fs::recursive_directory_iterator(workspace() / "opforge-logs")) {
    if (entry.path().filename() == "tool-traces.jsonl") trace = entry.path();
  }
  ASSERT_FALSE(trace.empty());
  const std::string events = read_file(trace);
  EXPECT_NE(events.find("\"agent_invocation\""), std::string::npos);
  EXPECT_NE(events.find("\"trace_setup\""), std::string::npos);
  EXPECT_NE(events.find("cat relu.py"), std::string::npos);
  bool summary = false;
  // A summary file sits beside the trace.
  for (const auto& entry : fs::directory_iterator(trace.parent_path())) {
    summary = summary || entry.path().filename().string().find("summary") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  // Hooks and staged files are gone, as at the start.
  expect_restored();
}

TEST_F(GenerationTest, FailedLaunchesStillRestoreTheWorkspace) {
  // launches counts agent starts, retries included.
  struct Case {
    const char* name;
    Json scenario;
    std::map<std::string, std::string> env;
    int exit_code;
    std::size_t launches;
  };
  // crash: SIGSEGV gives 128 + 11 = 139. stall: no output for 4 s stops the agent, exit 1. rate
  // limit: one retry means two launches and exit 0. With retries set to 0, the first failure is
  // final.
  const Case cases[] = {
      // An agent killed by a signal is reported as a shell would: 128 + signal.
      {"crash", {{"steps", Json::array({{{"action", "crash"}, {"signal", "SEGV"}}})}}, {}, 128 + SIGSEGV, 1},
      {"stall",
       {{"steps", Json::array({{{"action", "sleep"}, {"seconds", 30}}})}},
       {{"OPFORGE_STALL_TIMEOUT_SECONDS", "4"}},  // room for a slow interpreter start
       1,
       1},
      // A rate limit is retried after 1 s; the second attempt succeeds.
      {"rate limit",
       {{"invocations", Json::array({{{"steps", Json::array({{{"action", "rate_limit"}}})},
                                      {"exit_code", 1}},
                                     {{"steps", Json::array()}, {"exit_code", 0}}})}},
       {},
       0,
       2},
      {"rate limit without retries",
       {{"steps", Json::array({{{"action", "rate_limit"}}})}, {"exit_code", 1}},
       {{"OPFORGE_CODE_AGENT_MAX_RETRIES", "0"}},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record file, so the counts cover this case only.
    fs::remove(agent_.record_path());
    agent_.set_scenario(c.scenario);
    const CommandResult result = run({"gen-test", "-i", operator_file()}, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(invocations().size(), c.launches);
    expect_restored();
  }
}

TEST_F(GenerationTest, StreamingStallShowsTheHeldLineAndSaysItStalled) {
  // Prompt-like text with no trailing newline, then silence.
  agent_.set_scenario({{"steps", Json::array({{{"action", "print"}, {"text", "Apply this patch? [y/N] "}},
                                              {{"action", "sleep"}, {"seconds", 30}}})}});
  // Room for a slow interpreter start.
  const CommandResult result = run({"gen-test", "-i", operator_file()}, {{"OPFORGE_STALL_TIMEOUT_SECONDS", "3"}});
  EXPECT_EQ(result.exit_code, 1);
  // The held partial line reaches the user before the stall message.
  EXPECT_NE(result.out.find("Apply this patch? [y/N]"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("Agent stalled: no output for 3 seconds (OPFORGE_STALL_TIMEOUT_SECONDS); "
                            "its processes were stopped.\n"),
            std::string::npos)
      << result.err;
  expect_restored();
}

TEST_F(GenerationTest, MissingAgentProgramIsAUsageError) {
  RunOptions options;
  // Only PATH is set, and it holds no copy of the agent program, so the launch finds none.
  options.env = {{"PATH", (dir_ / "empty-bin").string() + ":/usr/bin:/bin"}};
  fs::create_directories(dir_ / "empty-bin");
  options.cwd = workspace();
  const CommandResult result = testing::run_opforge({"gen-test", "-i", operator_file()}, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("opforge: error: Agent executable not found: [Errno 2] No such file or "
                            "directory: 'codex'. Make sure the 'codex' CLI is installed and "
                            "available in PATH."),
            std::string::npos)
      << result.err;
  expect_restored();
}

// The Codex app-server asked about hook trust may ignore SIGTERM and SIGINT
// for as long as we let it; a signal must not wait for it.
TEST_F(GenerationTest, SignalDuringTheHookTrustQueryEndsTheServerAndRestores) {
  // The fake app-server hangs instead of answering the trust query that --log-tools brings about.
  agent_.set_scenario({{"app_server", {{"hang", true}}}});
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    fs::remove(agent_.record_path());
    ChildProcess opforge = start({"gen-test", "-i", operator_file(), "--log-tools"});
    const std::vector<Json> servers = await_records("app_server");
    ASSERT_EQ(servers.size(), 1u);
    ::kill(opforge.pid(), signal_number);
    // The trust query's own limit is 20 s.
    const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(8));
    ASSERT_TRUE(outcome.has_value()) << "still waiting for the app-server";
    EXPECT_EQ(outcome_return_code(*outcome), 128 + signal_number);
    // The app-server process is gone too.
    EXPECT_TRUE(process_gone(servers[0]["pid"].get<pid_t>()));
    // The agent itself was never launched.
    EXPECT_TRUE(invocations().empty());
    expect_restored();
  }
}

// A daemon the agent started in a session of its own is outside the group
// we end; it still ends with the launch.
TEST_F(GenerationTest, ProcessesThatLeftTheAgentsGroupEndWithTheLaunch) {
  const fs::path daemon_pid = dir_ / "daemon.pid";
  // The agent starts a grandchild in a new session with its output detached, records its pid, and
  // exits 0.5 s later.
  agent_.set_scenario({{"steps", Json::array({{{"action", "spawn_grandchild"},
                                               {"new_session", true},
                                               {"detach_output", true},
                                               {"pid_file", daemon_pid.string()}},
                                              {{"action", "sleep"}, {"seconds", 0.5}}})},
                       {"exit_code", 0}});
  const CommandResult result = run({"gen-test", "-i", operator_file(), "--verbose"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Reads the daemon's pid, which must no longer run.
  std::ifstream pid_file(daemon_pid);
  pid_t daemon = 0;
  ASSERT_TRUE(pid_file >> daemon);
  EXPECT_TRUE(process_gone(daemon));
  // --verbose reports how many processes outside the group were ended.
  EXPECT_NE(result.err.find("Ended 1 process(es) the agent left running outside its process group"),
            std::string::npos)
      << result.err;
  expect_restored();
}

TEST_F(GenerationTest, SignalsMidRunUnwindEveryCleanup) {
  // Each of the three termination signals must end the run with 128 + signal and still restore the
  // workspace.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove(agent_.record_path());
    agent_.set_scenario({{"steps", Json::array({{{"action", "hang"}}})}});
    ChildProcess opforge = start({"gen-test", "-i", operator_file()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the record file until the agent has started, for at most 30 s.
    while (invocations().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(invocations().empty());
    ::kill(opforge.pid(), signal_number);
    const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(20));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_return_code(*outcome), 128 + signal_number);
    expect_restored();
  }
}

}  // namespace
}  // namespace opforge
