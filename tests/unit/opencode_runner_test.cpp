/*
 * Checks the opencode runner from three sides: the argv and config it builds, the hook files it
 * stages into a workspace, and full runs against a scripted agent. prepare_opencode_hooks copies
 * the guard plugin and writes policy.json. It returns a HookStageState whose recorded paths
 * cleanup_hook_stage later removes, and run() wraps that staging, the launch and the removal. The
 * agent's records give the argv and the file snapshots seen during a run. Where node is installed,
 * the staged plugin is driven directly to check what it denies and traces.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/backend_table.hpp"
#include "opforge/agents/opencode/opencode_hooks.hpp"
#include "opforge/agents/opencode/opencode_runner.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_summary.hpp"
#include "support/sshd_fixture.hpp"
#include "support/command_kind_cases.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The prompt "PROMPT" lets the argv tests see where the prompt lands: last, or after --prompt.
AgentRequest opencode_request(const fs::path& workdir) {
  AgentRequest request;
  request.command_kind = CommandKind::GEN_TEST;
  request.agent_name = "opencode";
  request.workdir = workdir;
  request.prompt = "PROMPT";
  return request;
}

// The template root; staging reads its opencode subdirectory, as the refusal message in
// RefusalsAndNothingToStage shows.
fs::path hook_templates() { return testing::source_dir() / "hooks"; }

// In both run and interactive modes --pure is present only when neither log_tools nor
// enable_agent_hooks is set. Interactive mode passes the workspace as a bare argument and puts the
// prompt after --prompt.
TEST(OpenCodeRunner, CommandLinesPerMode) {
  struct Case {
    const char* name;
    bool interact;
    bool log_tools;
    bool agent_hooks;
    std::vector<std::string> argv;
  };
  const std::vector<std::string> run = {"opencode", "run", "--dir", "/ws", "--dangerously-skip-permissions"};
  // Appends the mode-specific tail to the common run prefix.
  const auto with = [&run](std::vector<std::string> tail) {
    std::vector<std::string> argv = run;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // --pure would switch the guard plugin off, so it goes whenever hooks are staged.
  const Case cases[] = {
      {"plain run", false, false, false, with({"--pure", "--thinking", "PROMPT"})},
      {"tool logging", false, true, false, with({"--thinking", "PROMPT"})},
      {"agent hooks", false, false, true, with({"--thinking", "PROMPT"})},
      {"interactive", true, false, false, {"opencode", "/ws", "--pure", "--prompt", "PROMPT"}},
      {"interactive with hooks", true, true, true, {"opencode", "/ws", "--prompt", "PROMPT"}},
  };
  const OpenCodeRunner runner;
  for (const auto& c : cases) {
    // "/ws" is never created, so building the command does not need the workspace on disk.
    AgentRequest request = opencode_request("/ws");
    request.interact = c.interact;
    request.log_tools = c.log_tools;
    request.enable_agent_hooks = c.agent_hooks;
    EXPECT_EQ(runner.build_command(request), c.argv) << c.name;
  }
  EXPECT_TRUE(runner.supports_mcp_servers());
  // The temporary unique_ptr lives to the end of the full expression, so the cast sees a live
  // object.
  EXPECT_NE(dynamic_cast<OpenCodeRunner*>(create_runner("opencode").get()), nullptr);
}

TEST(OpenCodeRunner, ConfigurationConfinesPrimaryAgentsAndCarriesMcpServers) {
  // Written with the indentation dumps_state_file produces at that depth, so the whole dump can be
  // compared as one string.
  const std::string primary =
      "{\n      \"mode\": \"primary\",\n      \"permission\": {\n        \"task\": {\n"
      "          \"general\": \"deny\",\n          \"explore\": \"deny\"\n        }\n      }\n    }";
  // With no servers the config holds only the schema and two primary agents, build and plan. Each
  // is denied the general and explore task agents, and no mcp key appears.
  EXPECT_EQ(dumps_state_file(build_opencode_config({})),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"agent\": {\n    \"build\": " +
                primary + ",\n    \"plan\": " + primary + "\n  }\n}\n");
  // Each server name maps to a remote entry carrying its URL.
  const Json with_servers = build_opencode_config(
      {{"opforge-run-eval", "http://127.0.0.1:4100/mcp/a"}, {"second", "http://127.0.0.1:4100/mcp/b"}});
  ASSERT_TRUE(with_servers.contains("mcp"));
  EXPECT_EQ(with_servers["mcp"].dump(),
            R"({"opforge-run-eval":{"type":"remote","url":"http://127.0.0.1:4100/mcp/a"},)"
            R"("second":{"type":"remote","url":"http://127.0.0.1:4100/mcp/b"}})");
}

// The workspace is reached through a symlink, and the policy records the resolved target, so the
// plugin compares paths against real locations.
TEST(OpenCodeHooks, StagesPluginAndPolicyForTheResolvedWorkspace) {
  TempDir dir;
  fs::create_directories(dir / "real-ws");
  fs::create_directory_symlink(dir / "real-ws", dir / "ws");
  const fs::path real = fs::canonical(dir / "real-ws");
  HookStageOptions options;
  options.trace_enabled = true;
  options.trace_path = dir / "ws/opforge-logs/run-1/tool-traces.jsonl";
  options.run_id = "run-1";
  // The extra read root does not exist, hence weakly_canonical in the expectation below; canonical
  // would throw on it.
  const HookStageState state =
      prepare_opencode_hooks(hook_templates(), dir / "ws", options, {dir.path() / "src"});
  ASSERT_EQ(state.created_paths.size(), 2u);
  EXPECT_EQ(state.created_paths[0], opencode_plugin_path(dir / "ws"));
  // The plugin is a byte-for-byte copy of the template.
  EXPECT_EQ(testing::read_file(state.created_paths[0]),
            testing::read_file(hook_templates() / "opencode" / kOpenCodePluginName));

  const Json policy = parse_json(testing::read_file(opencode_hook_dir(dir / "ws") / "policy.json"));
  EXPECT_EQ(policy["workspace_root"], real.string());
  EXPECT_EQ(policy["trace"]["enabled"], true);
  EXPECT_EQ(policy["trace"]["run_id"], "run-1");
  // guard_enabled is left at its default, which the policy writes as off.
  EXPECT_EQ(policy["guard"]["enabled"], false);
  // Logs and skill scripts are unreadable, and both globs are rooted at the resolved workspace.
  EXPECT_EQ(policy["deny_read_globs"],
            Json::array({(real / "opforge-logs/**").string(), (real / ".opencode/skills/*/scripts/**").string()}));
  // Allowed roots list the workspace first, then the extra roots in the order given.
  EXPECT_EQ(policy["allow_read_roots"], Json::array({real.string(), fs::weakly_canonical(dir / "src").string()}));
  EXPECT_EQ(policy["deny_message"], kOpenCodeDenyMessage);
  EXPECT_EQ(policy["guard"]["deny_message"], policy["deny_message"]);
  // Staging writes no trace event.
  EXPECT_FALSE(fs::exists(*options.trace_path));

  // Cleanup reports nothing. Only recorded paths are removed, so the plugins directory that held
  // the plugin stays.
  EXPECT_TRUE(cleanup_hook_stage(state).empty());
  EXPECT_FALSE(fs::exists(opencode_plugin_path(dir / "ws")));
  EXPECT_FALSE(fs::exists(opencode_hook_dir(dir / "ws")));
  EXPECT_TRUE(fs::is_directory(dir / "ws/.opencode/plugins"));
}

TEST(OpenCodeHooks, RefusalsAndNothingToStage) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  // With tracing and guard both off and an empty run id there is nothing to stage, and not even
  // .opencode is created.
  HookStageOptions neither;
  neither.trace_path = ws / "t.jsonl";
  neither.run_id = "";
  EXPECT_TRUE(prepare_opencode_hooks(hook_templates(), ws, neither, {}).created_paths.empty());
  EXPECT_FALSE(fs::exists(ws / ".opencode"));

  // Returns the RuntimeError message, or "staged" when staging went through.
  const auto message_of = [&](const fs::path& root) {
    try {
      (void)prepare_opencode_hooks(root, ws, std::nullopt, {});
    } catch (const RuntimeError& error) {
      return std::string(error.what());
    }
    return std::string("staged");
  };
  // Staging looks for templates in root/opencode and refuses when that directory is missing.
  EXPECT_EQ(message_of(dir / "no-hooks"),
            "OpenCode hook template directory does not exist: " + (dir / "no-hooks/opencode").string());

  // A dangling link counts as an existing plugin.
  fs::create_directories(ws / ".opencode/plugins");
  // The target never exists, so a check that followed the link would see nothing.
  fs::create_symlink(dir / "gone.js", opencode_plugin_path(ws));
  EXPECT_EQ(message_of(hook_templates()),
            "Existing OpenCode hook plugin must not be overwritten: " + opencode_plugin_path(ws).string());
  fs::remove(opencode_plugin_path(ws));
  // With the link gone, a hook directory that already exists is the next refusal.
  fs::create_directories(opencode_hook_dir(ws));
  EXPECT_EQ(message_of(hook_templates()),
            "Existing OpenCode hook directory must not be overwritten: " + opencode_hook_dir(ws).string());
  // The refusal leaves no plugin behind.
  EXPECT_FALSE(fs::exists(opencode_plugin_path(ws)));
}

// Runs the runner against the fake opencode in a scratch workspace.
struct RunFixture {
  // Declared first so it outlives the members built from its path.
  TempDir dir;
  testing::FakeAgentSetup agent{dir / "fake"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  fs::path workspace = dir / "ws";
  StringSink out;
  StringSink err;

  RunFixture() {
    fs::create_directories(workspace);
    // Exports each variable the agent setup supplies, for the fixture's lifetime.
    for (const auto& [name, value] : agent.env()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  AgentRequest request(bool log_tools) const {
    AgentRequest request = opencode_request(workspace);
    request.stream_output = false;
    request.verbose = true;
    request.log_tools = log_tools;
    request.run_id = "run-1";
    // Only tool logging gets the trace environment, built for this workspace and run id.
    if (log_tools) request.extra_env = build_tool_trace_env(std::nullopt, workspace, "run-1").env;
    return request;
  }
};

// With no user config the runner writes the default config and launches with --pure. Afterwards it
// removes the whole .opencode folder, including files the agent wrote there.
TEST(OpenCodeRunScope, FreshWorkspaceGetsTheConfigAndEndsWithoutAnyOpenCodeFolder) {
  RunFixture fixture;
  // OpenCode makes its .gitignore and installs its plugin package during a run.
  fixture.agent.set_scenario(
      {{"steps", Json::array({{{"action", "write_file"}, {"path", ".opencode/.gitignore"}, {"text", "node_modules\n"}},
                              {{"action", "write_file"}, {"path", ".opencode/bun.lock"}, {"text", "{}"}}})}});
  const AgentResult result = OpenCodeRunner().run(fixture.request(false), fixture.out, fixture.err);
  ASSERT_EQ(result.return_code, 0) << result.stderr_text;
  // The agent's first record holds its argv and the files it saw while running.
  const Json call = fixture.agent.records().at(0);
  EXPECT_EQ(call["snapshots"][".opencode/opencode.json"], dumps_state_file(build_opencode_config({})));
  const std::vector<std::string> argv = call["argv"];
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--pure"), 1);
  EXPECT_FALSE(fs::exists(fixture.workspace / ".opencode"));
  // No existing config means no warning about skipping one.
  EXPECT_EQ(fixture.err.text().find("Warning"), std::string::npos) << fixture.err.text();
}

// Tool logging stages hooks, so --pure is dropped. A user opencode.json is used in place of the
// staged config, with a warning.
TEST(OpenCodeRunScope, UserConfigAndFilesAreKeptWhileRunFilesAndHooksGo) {
  RunFixture fixture;
  const fs::path oc = fixture.workspace / ".opencode";
  const std::string user_config = "{\"model\": \"mine/model\"}\n";
  write_file(oc / "opencode.json", user_config);
  write_file(oc / "package.json", "{\"name\": \"user\"}\n");
  fixture.agent.set_scenario(
      {{"steps", Json::array({{{"action", "write_file"}, {"path", ".opencode/.gitignore"}, {"text", "x\n"}},
                              {{"action", "write_file"}, {"path", ".opencode/package.json"}, {"text", "{}"}},
                              {{"action", "write_file"},
                               {"path", ".opencode/node_modules/@opencode-ai/plugin/index.js"},
                               {"text", "export {};\n"}},
                              {{"action", "write_file"}, {"path", ".opencode/bun.lock"}, {"text", "{}"}}})}});
  const AgentResult result = OpenCodeRunner().run(fixture.request(true), fixture.out, fixture.err);
  ASSERT_EQ(result.return_code, 0) << result.stderr_text;

  const Json call = fixture.agent.records().at(0);
  const std::vector<std::string> argv = call["argv"];
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--pure"), 0);
  const std::vector<std::string> seen = call["workspace_files"];
  // The plugin was present during the run even though it is gone afterwards.
  EXPECT_NE(std::find(seen.begin(), seen.end(), ".opencode/plugins/opforge-hook-guard.js"), seen.end());
  EXPECT_EQ(call["snapshots"][".opencode/opencode.json"], user_config);
  // The staged policy carries the run id from the request.
  EXPECT_EQ(parse_json(call["snapshots"][".opencode/opforge-hooks/policy.json"].get<std::string>())["trace"]["run_id"],
            "run-1");

  const std::string err = fixture.err.text();
  EXPECT_NE(err.find("Warning: Existing OpenCode workspace config detected; skipping staged config: " +
                     (oc / "opencode.json").string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[hooks] Staged agent hooks: "), std::string::npos) << err;
  EXPECT_NE(err.find("[hooks] Cleaning up staged agent hooks: "), std::string::npos) << err;

  // The user's files are as they were (the package.json the run overwrote
  // is the user's path and stays); everything the run made is gone.
  EXPECT_EQ(testing::read_file(oc / "opencode.json"), user_config);
  EXPECT_TRUE(fs::exists(oc / "package.json"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(oc)) left.push_back(entry.path().filename().string());
  // Sorted because directory_iterator order is unspecified.
  std::sort(left.begin(), left.end());
  // .gitignore, node_modules, bun.lock and the staged plugin and hook files are all gone.
  EXPECT_EQ(left, (std::vector<std::string>{"opencode.json", "package.json"}));
}

// A hook directory already in the workspace stops the run before launch.
TEST(OpenCodeRunScope, RefusedHookStagingLaunchesNothingAndLeavesNothing) {
  RunFixture fixture;
  fs::create_directories(opencode_hook_dir(fixture.workspace));
  try {
    (void)OpenCodeRunner().run(fixture.request(true), fixture.out, fixture.err);
    ADD_FAILURE() << "staging over an existing hook directory was accepted";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Existing OpenCode hook directory must not be overwritten: " +
                                             opencode_hook_dir(fixture.workspace).string());
  }
  // No record means the agent was never started.
  EXPECT_TRUE(fixture.agent.records().empty());
  std::vector<std::string> left;
  // recursive_directory_iterator lists a directory before its contents, so this single chain comes
  // out in a fixed order.
  for (const auto& entry : fs::recursive_directory_iterator(fixture.workspace)) {
    left.push_back(fs::relative(entry.path(), fixture.workspace).string());
  }
  // Only the directories made before the run remain: no config, plugin or policy was left behind.
  EXPECT_EQ(left, (std::vector<std::string>{".opencode", ".opencode/opforge-hooks"}));
}

bool have_node() {
  // command -v exits 0 only when the shell finds the program.
  return testing::run_program({"/bin/sh", "-c", "command -v node"}).exit_code == 0;
}

// Trace options for the plugin staged in `ws`.
HookStageOptions traced_plugin_options(const fs::path& ws, const std::string& run_id) {
  HookStageOptions options;
  options.trace_enabled = true;
  // The trace file sits under the workspace's opforge-logs, in a folder named by the run id.
  options.trace_path = ws / "opforge-logs" / run_id / "tool-traces.jsonl";
  options.run_id = run_id;
  return options;
}

// The plugin staged in `ws`, loaded by node the way OpenCode loads it, given
// each of `calls` ({tool, args}) through its before and after hooks; prints
// per call "allowed" or "denied: <message>" as a JSON list.
testing::CommandResult run_plugin_calls(const fs::path& dir, const fs::path& ws, const Json& calls) {
  // The driver receives the plugin path, the workspace and the call list as argv[2] to argv[4],
  // and sets the plugin up for that workspace. It runs each call through the before hook and, if
  // that does not throw, through the after hook. A throw counts as a denial, and each call gets
  // its own callID from its index.
  const fs::path driver = dir / "driver.mjs";
  write_file(driver, R"JS(
import { pathToFileURL } from "node:url";
const plugin = await import(pathToFileURL(process.argv[2]).href);
const hooks = await plugin.OpforgeHookGuard({ directory: process.argv[3] });
const results = [];
for (const [index, call] of JSON.parse(process.argv[4]).entries()) {
  const input = { tool: call.tool, sessionID: "ses_1", callID: "call_" + index };
  try {
    await hooks["tool.execute.before"](input, { args: call.args });
    await hooks["tool.execute.after"](input, { title: call.tool, output: "done", metadata: { exit: 0 } });
    results.push("allowed");
  } catch (error) {
    results.push("denied: " + error.message);
  }
}
console.log(JSON.stringify(results));
)JS");
  // calls.dump() gives the JSON the driver parses from its last argument.
  return testing::run_program({"node", driver.string(), opencode_plugin_path(ws).string(), ws.string(), calls.dump()});
}

// The staged plugin, loaded by node the way OpenCode loads it, refuses
// protected reads with the deny message and traces them.
TEST(OpenCodeGuardPlugin, DeniesProtectedReadsAndTracesThem) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  const fs::path ws = dir / "ws";
  write_file(ws / "relu.py", "x = 1\n");
  // Under the skill's scripts folder, which the deny globs cover.
  write_file(ws / ".opencode/skills/triton-npu-gen-test/scripts/run.py", "secret\n");
  write_file(ws / ".opencode/skills/triton-npu-gen-test/SKILL.md", "---\nname: x\n---\n");
  write_file(dir / "outside.txt", "outside\n");
  HookStageOptions options = traced_plugin_options(ws, "run-9");
  // Set so the plugin refuses protected reads.
  options.guard_enabled = true;
  const HookStageState state = prepare_opencode_hooks(hook_templates(), ws, options, {});

  const Json calls = Json::array({
      {{"tool", "read"}, {"args", {{"filePath", (ws / "relu.py").string()}}}},
      {{"tool", "read"}, {"args", {{"filePath", "opforge-logs/run-9/show-output.log"}}}},
      {{"tool", "bash"}, {"args", {{"command", "cd .opencode/skills/triton-npu-gen-test && grep -n x scripts/run.py"}}}},
      {{"tool", "bash"}, {"args", {{"command", "cat ../outside.txt"}}}},
      {{"tool", "read"}, {"args", {{"filePath", ".opencode/skills/triton-npu-gen-test/SKILL.md"}}}},
      {{"tool", "bash"}, {"args", {{"command", "python3 relu.py | head -n 3"}}}},
      {{"tool", "bash"}, {"args", {{"command", "pytest -q test_relu.py"}}}},
  });
  const testing::CommandResult ran = run_plugin_calls(dir.path(), ws, calls);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const std::string denied = std::string("denied: ") + kOpenCodeDenyMessage;
  EXPECT_EQ(parse_json(ran.out),
            Json::array({"allowed", denied, denied, denied, "allowed", "allowed", "allowed"}));

  std::vector<Json> denials;
  std::vector<std::string> command_kinds;
  // Every event carries the hook source and run id, whether denied or not.
  for (const Json& event : read_trace_events(*options.trace_path)) {
    EXPECT_EQ(event["source"], "opencode_hook");
    EXPECT_EQ(event["run_id"], "run-9");
    if (event["type"] == "file_access" && event["status"] == "denied") denials.push_back(event);
    if (event["type"] == "command") command_kinds.push_back(event["command_kind"]);
  }
  ASSERT_EQ(denials.size(), 3u);
  // Denied paths are recorded in three forms. A path the call named relative to the workspace
  // stays as given. The bash path is relative after resolving the cd. A file outside the workspace
  // becomes its canonical absolute path.
  EXPECT_EQ(denials[0]["path"], "opforge-logs/run-9/show-output.log");
  EXPECT_EQ(denials[1]["path"], ".opencode/skills/triton-npu-gen-test/scripts/run.py");
  EXPECT_EQ(denials[2]["path"], fs::canonical(dir / "outside.txt").string());
  // Only the allowed shell commands ran, each with its kind.
  EXPECT_EQ(command_kinds, (std::vector<std::string>{"local_command", "correctness_test"}));
  (void)cleanup_hook_stage(state);
}

// The plugin traces each shell command with its kind and host by the rules
// of the shared table.
TEST(OpenCodeGuardPlugin, CommandKindsFollowTheSharedTable) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  // Tracing only; with the guard off every command is traced.
  const HookStageOptions options = traced_plugin_options(ws, "run-3");
  const HookStageState state = prepare_opencode_hooks(hook_templates(), ws, options, {});
  const std::vector<testing::CommandKindCase> cases = testing::command_kind_cases();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back({{"tool", "bash"}, {"args", {{"command", c.command}}}});
  const testing::CommandResult ran = run_plugin_calls(dir.path(), ws, calls);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  std::vector<Json> commands;
  for (const Json& event : read_trace_events(*options.trace_path)) {
    if (event["type"] == "command") commands.push_back(event);
  }
  // There is one command event per case, in call order, so index i matches case i.
  ASSERT_EQ(commands.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(commands[i]["command"], cases[i].command);
    EXPECT_EQ(commands[i]["command_kind"], cases[i].kind) << cases[i].command;
    // A case without a host expects remote as JSON null.
    EXPECT_EQ(commands[i]["remote"], cases[i].remote ? Json(*cases[i].remote) : Json(nullptr)) << cases[i].command;
  }
  (void)cleanup_hook_stage(state);
}

}  // namespace
}  // namespace opforge
