// Both read guards, the Codex PreToolUse script (Python) and the OpenCode
// plugin (JavaScript), run against the one table of tool calls in
// tests/fixtures/guard-cases.json, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/codex/codex_hooks.hpp"
#include "opforge/agents/opencode/opencode_hooks.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/skills/bundle.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One row of the fixture table; the label and both tests treat an empty shell as a file-tool read
// of read.
struct GuardCase {
  std::string shell;  // a shell command, or
  std::string read;   // the path a file tool reads
  std::string policy;  // "", "missing" or "not JSON"
  // True when the guard must refuse the call.
  bool denied = false;

  [[nodiscard]] std::string label() const { return (shell.empty() ? "read " + read : shell) + " " + policy; }
};

// Replaces each mark in turn, resuming the search after the inserted value. With agent_dir
// ".codex", "{agent}/x" becomes ".codex/x".
std::string with_places(std::string text, const std::string& agent_dir, const fs::path& outside) {
  for (const auto& [mark, value] :
       std::vector<std::pair<std::string, std::string>>{{"{agent}", agent_dir}, {"{outside}", outside.string()}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// A workspace holding the table's files, staged for one agent, with the
// cases in its terms.
struct GuardWorkspace {
  // Declared first so workspace and outside, siblings under the one temporary directory, can be
  // built from it; {outside} paths thus lie outside the workspace.
  TempDir dir;
  fs::path workspace = dir / "ws";
  fs::path outside = dir / "outside";
  std::vector<GuardCase> cases;

  // Every listed file is written with "x\n"; when a substituted path is absolute, workspace / path
  // yields that path itself, so {outside} files land outside the workspace.
  explicit GuardWorkspace(const std::string& agent_dir) {
    const Json table = parse_json(read_file(testing::source_dir() / "tests/fixtures/guard-cases.json"));
    for (const Json& file : table.at("files")) {
      write_file(workspace / with_places(file.get<std::string>(), agent_dir, outside), "x\n");
    }
    // A missing "shell", "read" or "policy" defaults to "", while "denied" is required and at()
    // throws without it.
    for (const Json& row : table.at("cases")) {
      cases.push_back({with_places(row.value("shell", ""), agent_dir, outside),
                       with_places(row.value("read", ""), agent_dir, outside), row.value("policy", ""),
                       row.at("denied").get<bool>()});
    }
  }

  // Runs `ask` with policy.json in the state a case names, then puts it back.
  template <typename Ask>
  auto with_policy(const fs::path& policy, const std::string& state, Ask ask) {
    // The staged policy text is saved first and written back after ask, so the next case starts
    // from the original file.
    const std::string staged = read_file(policy);
    if (state == "missing") fs::remove(policy);
    // An unterminated object, so the guard meets a policy that does not parse.
    if (state == "not JSON") write_file(policy, "{\"guard\": ");
    auto answer = ask();
    write_file(policy, staged);
    return answer;
  }
};

// node is looked up through the shell; the OpenCode test skips without it.
bool have_node() { return testing::run_program({"/bin/sh", "-c", "command -v node"}).exit_code == 0; }

fs::path hooks_root() { return testing::source_dir() / "hooks"; }

TEST(ReadGuardCases, CodexGuardFollowsTheSharedTable) {
  GuardWorkspace ws(".codex");
  // Stages the hooks with the guard on; the hook files and policy.json land under
  // .codex/opforge-hooks in the workspace.
  const HookStageState state =
      prepare_codex_hooks(hooks_root(), ws.workspace, HookStageOptions{.guard_enabled = true}, {});
  const fs::path hook_dir = ws.workspace / ".codex/opforge-hooks";
  // The exact PreToolUse deny reply the script must print as one JSON line.
  const Json deny_answer{{"hookSpecificOutput",
                          {{"hookEventName", "PreToolUse"},
                           {"permissionDecision", "deny"},
                           {"permissionDecisionReason", kCodexDenyMessage}}}};
  ASSERT_FALSE(ws.cases.empty());
  for (const GuardCase& c : ws.cases) {
    // Mimics a Codex PreToolUse event: tool Read with file_path, or tool Bash with command.
    const Json payload =
        c.shell.empty()
            ? Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}, {"tool_input", {{"file_path", c.read}}}}
            : Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", c.shell}}}};
    const testing::CommandResult result = ws.with_policy(hook_dir / "policy.json", c.policy, [&] {
      // The payload goes on stdin with the workspace as the working directory; -B stops Python
      // writing bytecode caches into the staged hook directory.
      return testing::run_with_input({python_interpreter(), "-B", (hook_dir / kCodexGuardScript).string()},
                                     dumps(payload), {.cwd = ws.workspace});
    });
    // A denial must exit with code 2 and print the deny reply; an allowed call exits 0 with empty
    // stdout.
    if (c.denied) {
      EXPECT_EQ(result.exit_code, 2) << c.label() << "\n" << result.err;
      EXPECT_EQ(result.out, dumps(deny_answer) + "\n") << c.label();
    } else {
      EXPECT_EQ(result.exit_code, 0) << c.label() << "\n" << result.err;
      EXPECT_EQ(result.out, "") << c.label();
    }
  }
  (void)cleanup_hook_stage(state);
}

TEST(ReadGuardCases, OpenCodePluginFollowsTheSharedTable) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  GuardWorkspace ws(".opencode");
  const HookStageState state =
      prepare_opencode_hooks(hooks_root(), ws.workspace, HookStageOptions{.guard_enabled = true}, {});
  // The plugin, loaded the way OpenCode loads it, asked about one call.
  const fs::path driver = ws.dir / "driver.mjs";
  // The driver imports the plugin by file URL, builds its hooks for the workspace directory and
  // calls tool.execute.before once; a thrown error counts as the denial and its message is
  // printed.
  write_file(driver, R"JS(
import { pathToFileURL } from "node:url";
const plugin = await import(pathToFileURL(process.argv[2]).href);
const hooks = await plugin.OpforgeHookGuard({ directory: process.argv[3] });
try {
  await hooks["tool.execute.before"]({ tool: process.argv[4], sessionID: "ses_1", callID: "call_1" },
                                     { args: JSON.parse(process.argv[5]) });
  console.log("allowed");
} catch (error) {
  console.log("denied: " + error.message);
}
)JS");
  ASSERT_FALSE(ws.cases.empty());
  for (const GuardCase& c : ws.cases) {
    // OpenCode names the tools "read" and "bash", with filePath and command as arguments.
    const std::vector<std::string> argv =
        c.shell.empty() ? std::vector<std::string>{"read", dumps(Json{{"filePath", c.read}})}
                        : std::vector<std::string>{"bash", dumps(Json{{"command", c.shell}})};
    const testing::CommandResult result =
        ws.with_policy(opencode_hook_dir(ws.workspace) / "policy.json", c.policy, [&] {
          return testing::run_program({"node", driver.string(), opencode_plugin_path(ws.workspace).string(),
                                       ws.workspace.string(), argv[0], argv[1]});
        });
    // The driver exits 0 either way, so the decision is read from its stdout.
    ASSERT_EQ(result.exit_code, 0) << c.label() << "\n" << result.err;
    EXPECT_EQ(result.out, c.denied ? std::string("denied: ") + kOpenCodeDenyMessage + "\n" : "allowed\n")
        << c.label();
  }
  (void)cleanup_hook_stage(state);
}

}  // namespace
}  // namespace opforge
