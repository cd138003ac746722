// The fake agent stands in for the real CLIs in every runner test, so it must
// behave like them where our code depends on it: argv and workspace as seen,
// the recorded streams, standard input handling, exit paths and hook trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/codex/codex_config.hpp"
#include "opforge/agents/codex/codex_hooks.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/bundle.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::FakeAgentSetup;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// Fixture giving each test its own temporary root, a fake-agent setup under it and a workspace
// holding relu.py. run launches a fake by name from the workspace, with the setup's environment
// and a 60 second limit.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    write_file(ws_ / "relu.py", "def relu(x):\n    return x\n");
  }
  testing::CommandResult run(const std::vector<std::string>& argv,
                             std::map<std::string, std::string> extra = {}) {
    auto env = agents_.env();
    // std::map::insert keeps existing keys, so an extra variable that the setup already defines is
    // ignored rather than overriding it.
    env.insert(extra.begin(), extra.end());
    return run_program(with_program_path(argv), {.env = env, .cwd = ws_, .timeout_seconds = 60});
  }
  // posix_spawnp searches our PATH, not the child's: name the fake by its path.
  std::vector<std::string> with_program_path(std::vector<std::string> argv) const {
    argv[0] = (agents_.bin_dir() / argv[0]).string();
    return argv;
  }

  TempDir root_;
  // Built from root_, so root_ must stay declared above it, since members initialise in
  // declaration order.
  FakeAgentSetup agents_{root_.path()};
  // The directory itself is created only in SetUp.
  fs::path ws_ = root_ / "ws";
};

TEST_F(FakeAgentTest, RecordsWhatTheAgentSawAndFollowsInvocationsInTurn) {
  write_file(ws_ / ".codex/skills/triton-npu-gen-test/SKILL.md", "---\nname: t\n---\n");
  write_file(ws_ / ".codex/config.toml", "[mcp_servers.x]\nurl = \"u\"\n");
  // Each run consumes the next invocation. The first reports a rate limit and exits 1; the second
  // writes a file and prints with @WORKSPACE@ replaced by the workspace path.
  agents_.set_scenario(Json::parse(R"({"invocations": [
      {"steps": [{"action": "rate_limit"}], "exit_code": 1},
      {"steps": [{"action": "write_file", "path": "test_relu.py", "text": "ok\n"},
                 {"action": "print", "text": "done in @WORKSPACE@\n"}]}]})"));

  const auto first = run({"codex", "exec", "--cd", ws_.string(), "--json", "the prompt"},
                         {{"OPFORGE_OTEL_RUN_ID", "generate-1"}});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.err.find("429 Too Many Requests"), std::string::npos);
  const auto second = run({"codex", "exec", "again"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "done in " + ws_.string() + "\n");
  EXPECT_EQ(read_file(ws_ / "test_relu.py"), "ok\n");

  // One record per run, in order, holding what that run saw: argv, the prompt taken from it, cwd,
  // standard input state, whether stdout was a terminal, the environment, the workspace file list
  // and config file snapshots.
  const std::vector<Json> records = agents_.records();
  ASSERT_EQ(records.size(), 2U);
  const Json& seen = records[0];
  EXPECT_EQ(seen["argv"], Json({"codex", "exec", "--cd", ws_.string(), "--json", "the prompt"}));
  EXPECT_EQ(seen["prompt"], "the prompt");
  EXPECT_EQ(seen["cwd"], ws_.string());
  EXPECT_EQ(seen["stdin"]["state"], "eof");
  EXPECT_EQ(seen["stdout_isatty"], false);
  EXPECT_EQ(seen["env"]["OPFORGE_OTEL_RUN_ID"], "generate-1");
  EXPECT_NE(std::find(seen["workspace_files"].begin(), seen["workspace_files"].end(),
                      ".codex/skills/triton-npu-gen-test/SKILL.md"),
            seen["workspace_files"].end());
  EXPECT_EQ(seen["snapshots"][".codex/config.toml"], "[mcp_servers.x]\nurl = \"u\"\n");
  // The second record carries index 1, matching its place in the invocation list.
  EXPECT_EQ(records[1]["index"], 1);
}

TEST_F(FakeAgentTest, ReplaysTheRecordedStreamsByteForByte) {
  // With an empty scenario the fake replays its recorded stdout fixture for this command.
  agents_.set_scenario(Json::object());
  const auto codex = run({"codex", "exec", "--json", "p"});
  EXPECT_EQ(codex.exit_code, 0);
  EXPECT_EQ(codex.out, read_file(testing::fake_agent_fixture("codex-exec-json.stdout")));

  // Pieces cut inside a UTF-8 character still add up to the same bytes.
  const std::string text = "{\"type\":\"item.completed\",\"item\":{\"text\":\"r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93\"}}\n";
  // The text is printed in pieces cut at the listed byte offsets, and the joined output must equal
  // it exactly.
  agents_.set_scenario(Json{{"steps", {{{"action", "print"}, {"text", text}, {"split_bytes", {38, 39, 47, 48}},
                                        {"pause", 0.01}}}}});
  EXPECT_EQ(run({"claude", "--print", "p"}).out, text);
}

TEST_F(FakeAgentTest, ExecWaitsForAnOpenStandardInputLikeTheRealCli) {
  agents_.set_scenario(Json{{"steps", {{{"action", "print"}, {"text", "started\n"}}}}});
  SpawnOptions options;
  options.argv = with_program_path({"codex", "exec", "p"});
  options.cwd = ws_;
  EnvironmentMap environment = current_environment();
  for (const auto& [name, value] : agents_.env()) environment[name] = value;
  options.environment = environment;
  // Standard input is a pipe the test holds open, and both output streams go to null so nothing
  // has to be drained.
  options.stdin_mode = StreamMode::pipe;
  options.stdout_mode = StreamMode::null;
  options.stderr_mode = StreamMode::null;
  ChildProcess child = spawn_process(options);
  // Once the agent has looked at its standard input it must keep waiting.
  for (int i = 0; i < 600 && agents_.records().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(agents_.records().size(), 1U);
  // wait_for returning no value means the child is still running a second later while its input
  // stays open.
  EXPECT_FALSE(child.wait_for(Seconds(1)).has_value()) << "did not wait for standard input";
  // Resetting the pipe closes the write end, so the fake sees end of input and can finish; its
  // record then shows the state as open.
  child.stdin_pipe().reset();
  const auto outcome = child.wait_for(Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_return_code(*outcome), 0);
  EXPECT_EQ(agents_.records().at(0)["stdin"]["state"], "open");
}

TEST_F(FakeAgentTest, CrashesAndLeavesAGrandchildWhenAsked) {
  const fs::path pid_file = root_ / "grandchild.pid";
  // The grandchild step gets 30 seconds and a pid_file, through which the test finds it after the
  // crash.
  agents_.set_scenario(Json{{"steps", {{{"action", "spawn_grandchild"}, {"seconds", 30}, {"pid_file", pid_file.string()},
                                        {"detach_output", true}},
                                       {{"action", "sleep"}, {"seconds", 0.3}},
                                       {{"action", "crash"}, {"signal", "SEGV"}}}}});
  const auto result = run({"pi", "--print", "p"});
  // Death by SIGSEGV is expected to surface as 128 plus the signal number.
  EXPECT_EQ(result.exit_code, 128 + SIGSEGV);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // Signal 0 only tests that the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild outlives the agent";
  ::kill(grandchild, SIGKILL);
}

// The staged guard is effective only when Codex trusts it: the fake lists the
// command-line hooks through `codex app-server`, runs them only with trust
// from hooks.state (or the bypass flag), and ignores the untrusted project's
// hooks.json, as the real CLI does.
TEST_F(FakeAgentTest, RunsStagedHooksOnlyWhenTrusted) {
  write_file(ws_ / ".codex/skills/s/scripts/run.py", "secret\n");
  // Stages the hook scripts from the source tree into the workspace with the guard enabled.
  // hook_args are the command-line overrides naming the staged directory and the interpreter.
  const HookStageState state =
      prepare_codex_hooks(testing::source_dir() / "hooks", ws_, HookStageOptions{.guard_enabled = true}, {});
  const std::vector<std::string> hook_args = codex_hook_overrides(codex_hook_dir(ws_), python_interpreter());

  std::vector<std::string> server{"codex", "app-server"};
  server.insert(server.end(), hook_args.begin(), hook_args.end());
  auto env = agents_.env();
  // Sends line-delimited JSON to app-server on standard input: initialize, the initialized
  // notification, then request 2 asking for the hooks of the workspace.
  const auto listing = testing::run_with_input(
      with_program_path(server),
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"opforge"}}})" "\n"
      R"({"method":"initialized"})" "\n" +
          Json{{"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {ws_.string()}}}}}.dump() + "\n",
      {.env = env, .cwd = ws_});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<CodexHookTrust> trust;
  std::istringstream replies(listing.out);
  std::string line;
  while (std::getline(replies, line)) {
    const Json reply = Json::parse(line);
    // Only the reply to request 2 holds the listing. Hooks with source sessionFlags come from the
    // command line, and each key and currentHash pair becomes a trust entry.
    if (reply["id"] != 2) continue;
    for (const Json& hook : reply["result"]["data"][0]["hooks"]) {
      if (hook["source"] == "sessionFlags") trust.push_back({hook["key"], hook["currentHash"]});
    }
  }
  ASSERT_EQ(trust.size(), 3U);

  // The run_hook step chooses its branch from the hook outcome: allowed prints ran, denied prints
  // refused.
  agents_.set_scenario(Json::parse(R"({"steps": [{"action": "run_hook", "event": "PreToolUse",
      "tool_name": "Bash", "tool_input": {"command": "cat .codex/skills/s/scripts/run.py"},
      "if_allowed": [{"action": "print", "text": "ran\n"}],
      "if_denied": [{"action": "print", "text": "refused\n"}]}]})"));
  const auto launch = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"codex", "exec", "--json"};
    argv.insert(argv.end(), hook_args.begin(), hook_args.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.emplace_back("p");
    return run(argv).out;
  };
  EXPECT_EQ(launch({}), "ran\n");  // untrusted: skipped without a word
  // Trust built from the listed keys and hashes lets the guard run, and it denies reading a file
  // under the skill scripts.
  EXPECT_EQ(launch(codex_hook_trust_overrides(trust)), "refused\n");
  // The bypass flag alone lets the guard run without any trust entries.
  EXPECT_EQ(launch({kCodexBypassHookTrustFlag}), "refused\n");

  // Keeps hook records whose key starts with session: and whose command runs the guard script,
  // giving one per launch.
  std::vector<Json> guard_runs;
  for (const Json& hook : agents_.records("hook")) {
    // The project's own hooks.json is listed too, and never trusted.
    if (hook["key"].get<std::string>().rfind("session:", 0) == 0 &&
        hook["command"].get<std::string>().find("pretooluse_guard.py") != std::string::npos) {
      guard_runs.push_back(hook);
    }
  }
  ASSERT_EQ(guard_runs.size(), 3U);
  EXPECT_EQ(guard_runs[0]["status"], "skipped_untrusted");
  EXPECT_EQ(guard_runs[1]["decision"], "deny");
  EXPECT_EQ(guard_runs[1]["reason"], kCodexDenyMessage);
  EXPECT_EQ(guard_runs[2]["decision"], "deny");
  // Removes what prepare_codex_hooks staged in the workspace.
  cleanup_hook_stage(state);
}

}  // namespace
}  // namespace opforge
