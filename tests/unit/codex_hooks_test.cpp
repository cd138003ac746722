/*
 * Tests the staging of Codex hook templates into a workspace and the behaviour of the staged hook
 * scripts. prepare_codex_hooks copies the templates, writes policy.json and a setup trace event,
 * and returns a HookStageState that lists what it created. cleanup_hook_stage or a HookStageGuard
 * later removes exactly those paths. The fixture reaches its workspace through a directory
 * symlink, so the tests can check that the policy shows resolved paths while files are staged
 * below the given path. The script tests feed JSON payloads to the staged Python hooks on stdin
 * and check exit codes, output and the JSONL trace, including lines written by concurrent
 * processes.
 */
#include "opforge/agents/codex/codex_hooks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/skills/bundle.hpp"
#include "support/command_kind_cases.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::run_with_input;
using testing::TempDir;
using testing::write_file;

// prepare_codex_hooks looks for the templates in a "codex" subfolder of this root, as the
// missing-template message below shows.
fs::path hooks_root() { return testing::source_dir() / "hooks"; }

// Each trace line must be one complete JSON document; a partial or interleaved line makes
// Json::parse throw, which the concurrency test relies on.
std::vector<Json> read_events(const fs::path& trace) {
  std::vector<Json> events;
  std::istringstream lines(read_file(trace));
  std::string line;
  while (std::getline(lines, line)) events.push_back(Json::parse(line));
  return events;
}

class CodexHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is reached through a link, so the policy must show the
    // resolved form while staging writes below the given path.
    fs::create_directories(tmp_ / "real-ws");
    fs::create_directory_symlink(tmp_ / "real-ws", tmp_ / "ws");
    workdir_ = tmp_ / "ws";
    // Built from tmp_.path() rather than through the link, so it is the form the policy and trace
    // paths are expected to use.
    resolved_ = tmp_.path() / "real-ws";
    // The trace file sits under the resolved workspace, so both the setup event and the hook
    // scripts append to this one file.
    trace_ = resolved_ / "opforge-logs/generate-1/tool-traces.jsonl";
  }

  // Trace and guard are both on, with run id "generate-1"; most tests stage with this setup and
  // check events against that id.
  HookStageOptions traced_guard() const {
    return {.trace_enabled = true, .guard_enabled = true, .trace_path = trace_, .run_id = "generate-1"};
  }

  TempDir tmp_;
  fs::path workdir_;
  fs::path resolved_;
  fs::path trace_;
};

TEST_F(CodexHooksTest, StagesTemplatesAndPolicyAndWritesTheSetupEvent) {
  fs::create_directories(tmp_ / "compiler-src");
  // The extra roots name compiler-src twice and also name the workspace link itself. The expected
  // allow_read_roots below holds only the resolved workspace and one compiler-src entry, so
  // duplicates and the workspace are folded away.
  const std::vector<fs::path> extra{tmp_ / "compiler-src", tmp_ / "ws", tmp_ / "compiler-src"};
  const HookStageState state = prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), extra);

  const fs::path hook_dir = workdir_ / ".codex/opforge-hooks";
  // Only these two paths are recorded, hooks.json first, and clean-up removes what this list
  // holds. The policy and scripts inside the hook directory go with the directory.
  ASSERT_EQ(state.created_paths,
            (std::vector<fs::path>{workdir_ / ".codex/hooks.json", hook_dir}));
  // Each staged file must equal its template in content, permission bits and modification time, so
  // staging keeps the file metadata and the scripts stay executable.
  for (const auto& [template_name, staged] :
       std::vector<std::pair<std::string, fs::path>>{{"hooks.json", workdir_ / ".codex/hooks.json"},
                                                     {"pretooluse_guard.py", hook_dir / "pretooluse_guard.py"},
                                                     {"tool_trace_hook.py", hook_dir / "tool_trace_hook.py"}}) {
    const fs::path source = hooks_root() / "codex" / template_name;
    EXPECT_EQ(read_file(staged), read_file(source)) << template_name;
    EXPECT_EQ(fs::status(staged).permissions(), fs::status(source).permissions()) << template_name;
    EXPECT_EQ(fs::last_write_time(staged), fs::last_write_time(source)) << template_name;
  }

  const std::string ws = resolved_.string();
  // Pretty-printed JSON arrays at the top-level indent. The same arrays appear nested under
  // "guard", one level deeper.
  const std::string roots = fmt::format("[\n    \"{}\",\n    \"{}\"\n  ]", ws, (resolved_.parent_path() / "compiler-src").string());
  const std::string globs = fmt::format("[\n    \"{0}/opforge-logs/**\",\n    \"{0}/.codex/skills/*/scripts/**\"\n  ]", ws);
  // Adds two spaces after every newline, so a top-level array reindents for the nested "guard"
  // object. For example, the closing "  ]" becomes "    ]".
  const auto indent = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
    return out;
  };
  // The whole file is compared byte for byte, so key order, indentation and the trailing newline
  // are all fixed. The roots, globs and deny message appear twice: under "guard" and at the top
  // level.
  EXPECT_EQ(read_file(hook_dir / "policy.json"),
            fmt::format("{{\n  \"workspace_root\": \"{ws}\",\n  \"trace\": {{\n    \"enabled\": true,\n"
                        "    \"path\": \"{trace}\",\n    \"run_id\": \"generate-1\"\n  }},\n"
                        "  \"guard\": {{\n    \"enabled\": true,\n    \"allow_read_roots\": {iroots},\n"
                        "    \"deny_read_globs\": {iglobs},\n    \"deny_message\": \"{msg}\"\n  }},\n"
                        "  \"allow_read_roots\": {roots},\n  \"deny_read_globs\": {globs},\n"
                        "  \"deny_message\": \"{msg}\"\n}}\n",
                        fmt::arg("ws", ws), fmt::arg("trace", trace_.string()),
                        fmt::arg("iroots", indent(roots)), fmt::arg("iglobs", indent(globs)),
                        fmt::arg("roots", roots), fmt::arg("globs", globs),
                        fmt::arg("msg", kCodexDenyMessage)));

  // Staging with trace on writes exactly one event, a trace_setup diagnostic that names the hook
  // directory and the run id.
  const std::vector<Json> events = read_events(trace_);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["type"], "diagnostic");
  EXPECT_EQ(events[0]["code"], "trace_setup");
  EXPECT_EQ(events[0]["detail"],
            fmt::format("Codex trace hooks staged: hook_dir={}, run_id=generate-1", hook_dir.string()));
  EXPECT_EQ(events[0]["source"], "codex_hook");
  EXPECT_EQ(events[0]["run_id"], "generate-1");

  EXPECT_EQ(describe_prepare(state),
            (std::vector<std::string>{fmt::format("Staged agent hooks: {}, {}",
                                                  (workdir_ / ".codex/hooks.json").string(), hook_dir.string())}));
  // An empty warning list means every recorded path was removed.
  EXPECT_TRUE(cleanup_hook_stage(state).empty());
  EXPECT_FALSE(fs::exists(hook_dir));
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/hooks.json"));
  EXPECT_TRUE(fs::is_directory(workdir_ / ".codex"));  // may also hold staged skills
}

// With trace off, the policy still names the trace keys, with null path and run id, and no log
// directory is created. With no extra roots, allow_read_roots holds the workspace alone.
TEST_F(CodexHooksTest, GuardOnlyHasNoTraceAndWritesNoEvent) {
  const HookStageState state =
      prepare_codex_hooks(hooks_root(), workdir_, HookStageOptions{.guard_enabled = true}, {});
  const Json policy = parse_json(read_file(workdir_ / ".codex/opforge-hooks/policy.json"));
  EXPECT_EQ(policy["trace"], Json::parse(R"({"enabled": false, "path": null, "run_id": null})"));
  EXPECT_EQ(policy["guard"]["enabled"], true);
  EXPECT_EQ(policy["allow_read_roots"], Json::array({resolved_.string()}));
  EXPECT_FALSE(fs::exists(resolved_ / "opforge-logs"));
  cleanup_hook_stage(state);
}

TEST_F(CodexHooksTest, OptionsDecideWhetherAnythingIsStaged) {
  // Default options turn both trace and guard off, so nothing is written, not even the .codex
  // directory.
  const HookStageState none = prepare_codex_hooks(hooks_root(), workdir_, HookStageOptions{}, {});
  EXPECT_TRUE(none.created_paths.empty());
  EXPECT_FALSE(fs::exists(workdir_ / ".codex"));
  EXPECT_EQ(describe_prepare(none), std::vector<std::string>{"No backend-specific hooks staged."});
  EXPECT_EQ(describe_cleanup(none), std::vector<std::string>{"No backend-specific hooks to clean up."});

  // Absent options mean the guard alone.
  const HookStageState absent = prepare_codex_hooks(hooks_root(), workdir_, std::nullopt, {});
  // The two entries are hooks.json and the hook directory, as in a traced run.
  EXPECT_EQ(absent.created_paths.size(), 2U);
  EXPECT_EQ(parse_json(read_file(workdir_ / ".codex/opforge-hooks/policy.json"))["guard"]["enabled"], true);
  cleanup_hook_stage(absent);
}

// Each case places a conflicting path in a fresh temporary workspace. Staging must then throw
// Error with the exact message, leave the user's files as they were, and create no hook directory
// of its own.
TEST_F(CodexHooksTest, RefusesToOverwriteAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::function<std::string(const fs::path&)> message;
  };
  const std::vector<Case> cases = {
      {"existing hooks.json",
       [](const fs::path& ws) { write_file(ws / ".codex/hooks.json", "{\"mine\": true}\n"); },
       [](const fs::path& ws) {
         return "Existing Codex hooks config must not be overwritten: " + (ws / ".codex/hooks.json").string();
       }},
      {"dangling hooks.json link",
       [](const fs::path& ws) {
         fs::create_directories(ws / ".codex");
         // fs::exists follows links and reports false for a dangling one, yet staging still
         // refuses to write through it.
         fs::create_symlink(ws / "nowhere.json", ws / ".codex/hooks.json");
       },
       [](const fs::path& ws) {
         return "Existing Codex hooks config must not be overwritten: " + (ws / ".codex/hooks.json").string();
       }},
      {"existing hook directory",
       [](const fs::path& ws) { write_file(ws / ".codex/opforge-hooks/mine.txt", "keep\n"); },
       [](const fs::path& ws) {
         return "Existing Codex hook directory must not be overwritten: " +
                (ws / ".codex/opforge-hooks").string();
       }},
  };
  for (const auto& test : cases) {
    TempDir dir;
    const fs::path ws = dir.path();
    test.arrange(ws);
    // Stays empty for the dangling link, since is_regular_file follows the link, so only a real
    // user file is compared afterwards.
    const std::string before_hooks = fs::is_regular_file(ws / ".codex/hooks.json") ? read_file(ws / ".codex/hooks.json") : "";
    try {
      prepare_codex_hooks(hooks_root(), ws, traced_guard(), {});
      ADD_FAILURE() << test.name << ": staging went ahead";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), test.message(ws)) << test.name;
    }
    if (!before_hooks.empty()) EXPECT_EQ(read_file(ws / ".codex/hooks.json"), before_hooks) << test.name;
    // If the user owned the hook directory, their file must survive. Otherwise symlink_status
    // ensures that not even a dangling link is left under that name.
    if (fs::exists(ws / ".codex/opforge-hooks/mine.txt")) {
      EXPECT_EQ(read_file(ws / ".codex/opforge-hooks/mine.txt"), "keep\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(ws / ".codex/opforge-hooks"))) << test.name;
    }
  }

  // Without a "codex" template folder under the root, staging fails before touching the workspace
  // and names the folder it looked for.
  try {
    prepare_codex_hooks(tmp_ / "no-hooks", workdir_, traced_guard(), {});
    ADD_FAILURE() << "missing templates accepted";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Codex hook template directory does not exist: " + (tmp_ / "no-hooks/codex").string());
  }
}

TEST_F(CodexHooksTest, AFailureWhileStagingRemovesWhatWasCreated) {
  // A template folder without the trace script fails after hooks.json and the
  // hook directory were created.
  const fs::path broken = tmp_ / "broken-hooks";
  fs::create_directories(broken / "codex");
  fs::copy_file(hooks_root() / "codex/hooks.json", broken / "codex/hooks.json");
  fs::copy_file(hooks_root() / "codex/pretooluse_guard.py", broken / "codex/pretooluse_guard.py");
  // Any exception type is accepted here; the point is the rollback checked below.
  EXPECT_THROW(prepare_codex_hooks(broken, workdir_, traced_guard(), {}), std::exception);
  // Both paths created before the failure are removed again, so a failed staging leaves the
  // workspace as it found it.
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/opforge-hooks"));
}

// HookStageGuard owns the staged state and cleans up when it is destroyed, here during unwinding
// from InterruptedError. The lambda collects any clean-up warnings.
TEST_F(CodexHooksTest, GuardCleansUpWhenTheRunThrows) {
  std::vector<std::string> warnings;
  try {
    HookStageGuard guard(prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), {}),
                         [&](const std::string& warning) { warnings.push_back(warning); });
    ASSERT_TRUE(fs::exists(workdir_ / ".codex/opforge-hooks/policy.json"));
    // The agent leaves files in the hook directory (pending trace records).
    write_file(workdir_ / ".codex/opforge-hooks/pending/abc.json", "{}");
    // Files the agent added under the hook directory do not block its removal.
    throw InterruptedError(2);
  } catch (const InterruptedError&) {
  }
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/opforge-hooks"));
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/hooks.json"));
  // A clean removal reports nothing to the warning callback.
  EXPECT_TRUE(warnings.empty());

  // Clean-up skips what is already gone and runs only once.
  HookStageGuard guard(prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), {}), {});
  // hooks.json is deleted behind the guard's back; clean-up must treat it as done and not warn.
  fs::remove(workdir_ / ".codex/hooks.json");
  EXPECT_TRUE(guard.cleanup().empty());
  EXPECT_FALSE(fs::exists(workdir_ / ".codex/opforge-hooks"));
  // Clean-up has already run, so the second call must not remove this new file at the same path.
  write_file(workdir_ / ".codex/hooks.json", "user's own, written after the run\n");
  EXPECT_TRUE(guard.cleanup().empty());
  EXPECT_TRUE(fs::exists(workdir_ / ".codex/hooks.json"));
}

// The staged hook scripts, run the way Codex runs them.
class CodexHookScriptTest : public CodexHooksTest {
 protected:
  // Runs a staged script with the configured Python, with the payload as stdin and the workspace
  // link as the working directory. Relative paths in commands therefore resolve against the link.
  testing::CommandResult run_hook(const char* script, const Json& payload) {
    return run_with_input({python_interpreter(), (workdir_ / ".codex/opforge-hooks" / script).string()},
                          payload.dump(), {.cwd = workdir_});
  }
  // Builds a Bash tool payload for the given hook event. The fixed tool_use_id lets a PostToolUse
  // payload for the same command be joined with its PreToolUse start.
  static Json bash(const std::string& command, const std::string& event = "PreToolUse") {
    return Json{{"hook_event_name", event}, {"tool_name", "Bash"},
                {"tool_input", {{"command", command}}}, {"tool_use_id", "call_7"}};
  }
};

TEST_F(CodexHookScriptTest, GuardDeniesProtectedAndOutsideReadsWithTheDenyMessage) {
  write_file(workdir_ / "relu.py", "def relu(x): return x\n");
  write_file(workdir_ / ".codex/skills/triton-npu-gen-test/SKILL.md", "---\nname: x\n---\n");
  write_file(workdir_ / ".codex/skills/triton-npu-gen-test/scripts/run.py", "secret\n");
  write_file(workdir_ / "opforge-logs/old/show-output.log", "log\n");
  write_file(tmp_ / "compiler-src/lib.cpp", "int x;\n");
  write_file(tmp_ / "elsewhere.txt", "outside\n");
  const HookStageState state =
      prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), {tmp_ / "compiler-src"});

  const std::string outside = (tmp_ / "elsewhere.txt").string();
  // Each payload is paired with whether the guard must deny it. Reading the workspace, SKILL.md,
  // an allowed extra root, or running a skill script passes. Reading skill script text, logs, or
  // outside files is denied, even through bash -lc, cd, globs or redirection, and also for the
  // Read tool. The apply_patch that adds a file under opforge-logs is not refused.
  const std::vector<std::pair<Json, bool>> cases = {
      {bash("cat relu.py"), false},
      {bash("cat .codex/skills/triton-npu-gen-test/SKILL.md"), false},
      {bash("python3 .codex/skills/triton-npu-gen-test/scripts/run.py --op relu.py"), false},
      {bash("head -n 5 " + (tmp_ / "compiler-src/lib.cpp").string()), false},
      {bash("cut -d / -f 2 relu.py"), false},
      {bash("cat .codex/skills/triton-npu-gen-test/scripts/run.py"), true},
      {bash("/bin/bash -lc 'sed -n 1,5p .codex/skills/*/scripts/run.py'"), true},
      {bash("cd .codex/skills/triton-npu-gen-test && less scripts/run.py"), true},
      {bash("grep -n error opforge-logs/old/show-output.log"), true},
      {bash("wc -l < opforge-logs/old/show-output.log"), true},
      {bash("cat " + outside), true},
      {Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Read"},
            {"tool_input", {{"file_path", (workdir_ / ".codex/skills/triton-npu-gen-test/scripts/run.py").string()}}}},
       true},
      {Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "apply_patch"},
            {"tool_input", {{"command", "*** Begin Patch\n*** Add File: opforge-logs/x\n+y\n*** End Patch\n"}}}},
       false},
  };
  const std::string deny_json = Json{{"hookSpecificOutput",
                                      {{"hookEventName", "PreToolUse"},
                                       {"permissionDecision", "deny"},
                                       {"permissionDecisionReason", kCodexDenyMessage}}}}
                                    .dump();
  for (const auto& [payload, denied] : cases) {
    const auto result = run_hook(kCodexGuardScript, payload);
    const std::string label = payload["tool_input"].dump();
    // A denial means exit code 2, the deny JSON on stdout and the bare message on stderr. An
    // allowed call exits 0 and prints nothing.
    if (denied) {
      EXPECT_EQ(result.exit_code, 2) << label << result.err;
      EXPECT_EQ(parse_json(result.out), parse_json(deny_json)) << label;
      EXPECT_EQ(result.err, std::string(kCodexDenyMessage) + "\n") << label;
    } else {
      EXPECT_EQ(result.exit_code, 0) << label << result.err;
      EXPECT_EQ(result.out, "") << label;
    }
  }
  // Every refusal is in the trace, with the path as the agent would see it.
  std::vector<std::string> denied_paths;
  for (const Json& event : read_events(trace_)) {
    if (event["type"] == "file_access") denied_paths.push_back(event["path"]);
  }
  // One file_access event per denied case (seven). Workspace paths are written relative to the
  // workspace, while an outside file keeps its absolute path.
  EXPECT_EQ(denied_paths.size(), 7U);
  EXPECT_EQ(denied_paths.front(), ".codex/skills/triton-npu-gen-test/scripts/run.py");
  EXPECT_NE(std::find(denied_paths.begin(), denied_paths.end(), outside), denied_paths.end());
  cleanup_hook_stage(state);

  // Tracing alone guards nothing.
  const HookStageState trace_only = prepare_codex_hooks(
      hooks_root(), workdir_, HookStageOptions{.trace_enabled = true, .trace_path = trace_, .run_id = "r"}, {});
  const auto allowed = run_hook(kCodexGuardScript, bash("cat .codex/skills/triton-npu-gen-test/scripts/run.py"));
  EXPECT_EQ(allowed.exit_code, 0);
  EXPECT_EQ(allowed.out, "");
  cleanup_hook_stage(trace_only);
}

// The Pre and Post events for one Bash call give a start, an end, a command event and a
// file_access for the SKILL.md the command reads. The apply_patch PostToolUse adds an end and one
// edit event per file in the patch.
TEST_F(CodexHookScriptTest, TraceHookRecordsToolCommandReadAndEditEvents) {
  write_file(workdir_ / ".codex/skills/triton-npu-gen-test/SKILL.md", "---\nname: x\n---\n");
  const HookStageState state = prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), {});
  const std::string command = "cat .codex/skills/triton-npu-gen-test/SKILL.md && pytest -q test_relu.py";
  ASSERT_EQ(run_hook(kCodexTraceScript, bash(command)).exit_code, 0);
  Json post = bash(command, "PostToolUse");
  // Exit code 1 in the response becomes status "error" with return_code 1, and the output becomes
  // the command's stdout_excerpt.
  post["tool_response"] = Json{{"exit_code", 1}, {"output", "1 failed"}};
  ASSERT_EQ(run_hook(kCodexTraceScript, post).exit_code, 0);
  const Json patch{{"hook_event_name", "PostToolUse"}, {"tool_name", "apply_patch"}, {"tool_use_id", "call_8"},
                   {"tool_input", {{"command", "*** Begin Patch\n*** Add File: test_relu.py\n+x\n"
                                               "*** Update File: notes.md\n@@\n-a\n+b\n*** End Patch\n"}}},
                   {"tool_response", "Success."}};
  ASSERT_EQ(run_hook(kCodexTraceScript, patch).exit_code, 0);

  std::vector<Json> events = read_events(trace_);
  ASSERT_EQ(events.size(), 8U);  // setup, start, end, command, read, end, two edits
  EXPECT_EQ(events[1]["type"], "tool_call");
  EXPECT_EQ(events[1]["phase"], "start");
  EXPECT_EQ(events[1]["source"], "codex_hook");
  EXPECT_EQ(events[2]["phase"], "end");
  EXPECT_EQ(events[2]["source"], "codex_posttooluse");
  EXPECT_EQ(events[2]["duration_source"], "hook_clock_join");
  // The end event takes its start_time from the matching start event, the join named by
  // duration_source.
  EXPECT_EQ(events[2]["start_time"], events[1]["start_time"]);
  EXPECT_EQ(events[2]["status"], "error");
  EXPECT_EQ(events[2]["return_code"], 1);
  EXPECT_EQ(events[3]["type"], "command");
  EXPECT_EQ(events[3]["command_kind"], "correctness_test");
  EXPECT_EQ(events[3]["stdout_excerpt"], "1 failed");
  EXPECT_EQ(events[4]["type"], "file_access");
  EXPECT_EQ(events[4]["path"], ".codex/skills/triton-npu-gen-test/SKILL.md");
  EXPECT_EQ(events[4]["path_class"], "skill_md");
  EXPECT_EQ(events[4]["skill_name"], "triton-npu-gen-test");
  // 16 is the length of the SKILL.md written above: "---\n" (4) + "name: x\n" (8) + "---\n" (4).
  EXPECT_EQ(events[4]["bytes"], 16);
  EXPECT_EQ(events[6]["type"], "edit");
  EXPECT_EQ(events[6]["path"], "test_relu.py");
  // The edit kind comes from the file name, as in classify_edit_path's test_harness case.
  EXPECT_EQ(events[6]["edit_kind"], "test_harness");
  EXPECT_EQ(events[6]["change_kind"], "add");
  EXPECT_EQ(events[7]["path"], "notes.md");
  EXPECT_EQ(events[7]["change_kind"], "update");
  for (const Json& event : events) EXPECT_EQ(event["run_id"], "generate-1");
  cleanup_hook_stage(state);
}

TEST_F(CodexHookScriptTest, CommandKindsFollowTheSharedTable) {
  // -B: no bytecode cache is left beside the templates.
  const char* driver = R"PY(
import json, sys
sys.path.insert(0, sys.argv[1])
import tool_trace_hook as hook
cases = json.load(open(sys.argv[2], encoding="utf-8"))["cases"]
print(json.dumps([[hook.command_kind(c["command"]), hook.remote_host(c["command"])] for c in cases]))
)PY";
  const auto result = testing::run_program({python_interpreter(), "-B", "-c", driver, (hooks_root() / "codex").string(),
                                            testing::command_kind_cases_path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json answers = parse_json(result.out);
  const std::vector<testing::CommandKindCase> cases = testing::command_kind_cases();
  ASSERT_EQ(answers.size(), cases.size());
  ASSERT_FALSE(cases.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i][0], cases[i].kind) << cases[i].command;
    // A case with no remote host expects JSON null from remote_host.
    EXPECT_EQ(answers[i][1], cases[i].remote ? Json(*cases[i].remote) : Json(nullptr)) << cases[i].command;
  }
}

// Six hook processes each append a start event with a command of more than 20000 characters at the
// same time. Every line must land whole, giving the setup event plus six starts.
TEST_F(CodexHookScriptTest, ConcurrentHookProcessesWriteWholeLines) {
  const HookStageState state = prepare_codex_hooks(hooks_root(), workdir_, traced_guard(), {});
  const std::string long_command = "echo " + std::string(20000, 'x');
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      Json payload = bash(long_command + std::to_string(i));
      payload["tool_use_id"] = "call_" + std::to_string(i);
      return run_hook(kCodexTraceScript, payload).exit_code;
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), 0);
  const std::vector<Json> events = read_events(trace_);  // throws on a torn line
  EXPECT_EQ(events.size(), 7U);
  cleanup_hook_stage(state);
}

}  // namespace
}  // namespace opforge
