/*
 * Checks the helpers that give the Codex agent its MCP servers and hooks, both as a workspace
 * `.codex/config.toml` and as `-c` command-line overrides. `prepare_codex_mcp_config` returns a
 * `CodexConfigState` that `cleanup_codex_mcp_config`, or a `CodexConfigGuard` on scope exit, uses
 * to put the workspace back as it was. The tests then check that state through file contents,
 * symlinks, inode, mode and nanosecond mtime. While a run lasts, a user's own config sits aside as
 * `config.toml.opforge-backup`, and a leftover backup makes the next prepare refuse. The timeout
 * test changes process environment variables and restores them at its end.
 */
#include "opforge/agents/codex/codex_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A single server whose URL carries a percent-encoded workspace query, shared by most tests so the
// rendered and override forms can be compared exactly.
const std::vector<McpServerUrl> kRunEval = {
    {"opforge-run-eval", "http://127.0.0.1:41234/mcp?workspace=%2Fhome%2Fdev%2Frelu-ws"}};

// Together these fields tell whether a restored file is the same file: a copy would get a new
// inode, and a rewrite would change the mtime.
struct FileIdentity {
  ino_t inode;
  mode_t mode;
  struct timespec mtime;
};

FileIdentity identity(const fs::path& path) {
  struct stat info {};
  // `lstat` looks at a symlink itself, not its target; on failure the EXPECT records it and the
  // zero-initialised fields are returned so the test goes on.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mode, info.st_mtim};
}

TEST(CodexConfigTest, RendersOneTablePerServerWithJsonStringUrls) {
  EXPECT_EQ(render_codex_mcp_config({{"opforge-run-eval", "http://127.0.0.1:41234/mcp?workspace=a"},
                                     {"other", "http://h/\"q\"\\p/\xc3\xa9"}}),
            "[mcp_servers.opforge-run-eval]\nurl = \"http://127.0.0.1:41234/mcp?workspace=a\"\n\n"
            "[mcp_servers.other]\nurl = \"http://h/\\\"q\\\"\\\\p/\\u00e9\"\n");
}

// The state records what prepare created, so cleanup removes the config and the `.codex` folder
// only when prepare made them. An empty list of returned warnings means cleanup went cleanly.
TEST(CodexConfigTest, WritesAndRemovesTheConfigAndTheFolderItCreated) {
  TempDir ws;
  const CodexConfigState state = prepare_codex_mcp_config(ws.path(), kRunEval);
  EXPECT_EQ(read_file(ws / ".codex/config.toml"), render_codex_mcp_config(kRunEval));
  EXPECT_TRUE(cleanup_codex_mcp_config(state).empty());
  EXPECT_FALSE(fs::exists(ws / ".codex"));

  // Skills staged into .codex during the run keep the folder.
  const CodexConfigState again = prepare_codex_mcp_config(ws.path(), kRunEval);
  // This file appears after prepare, as skills staged by a run would. Cleanup must still remove
  // `config.toml` but leave the folder, because it is no longer empty.
  write_file(ws / ".codex/skills/triton-npu-gen-test/SKILL.md", "skill\n");
  EXPECT_TRUE(cleanup_codex_mcp_config(again).empty());
  EXPECT_FALSE(fs::exists(ws / ".codex/config.toml"));
  EXPECT_TRUE(fs::exists(ws / ".codex/skills/triton-npu-gen-test/SKILL.md"));

  // Without servers nothing is written and nothing removed.
  const CodexConfigState none = prepare_codex_mcp_config(ws.path(), {});
  // With an empty server list, prepare reports `written` as false and cleanup has nothing to undo.
  EXPECT_FALSE(none.written);
  EXPECT_FALSE(fs::exists(ws / ".codex/config.toml"));
  EXPECT_TRUE(cleanup_codex_mcp_config(none).empty());
}

TEST(CodexConfigTest, AUsersConfigComesBackByteForByteOnEveryPath) {
  // The user text has CRLF, a non-ASCII character, a control byte, its own `mcp_servers` table and
  // no trailing newline, so any rewrite or normalisation on restore would show up as a byte
  // difference.
  const std::string user_text =
      "model = \"gpt-5.5\"\r\n# caf\xc3\xa9 \x01\n[mcp_servers.mine]\nurl = \"http://x\"";
  // Run once leaving the try normally and once by exception, so both the explicit cleanup and the
  // guard's destructor must restore the file.
  for (const bool throws : {false, true}) {
    TempDir ws;
    const fs::path config = ws / ".codex/config.toml";
    write_file(config, user_text);
    // Owner read/write only, so the test can check that the restored file keeps exactly these
    // permission bits.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    // Access time and modification time get fixed values with non-zero nanoseconds, so a restore
    // that rewrote the file would change the mtime.
    const struct timespec old_times[2] = {{1000000000, 5}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old_times, 0), 0);
    const FileIdentity before = identity(config);

    std::vector<std::string> warnings;
    try {
      // Warnings from cleanup go to this callback; collecting them lets the test demand that none
      // were raised on either path.
      CodexConfigGuard guard(prepare_codex_mcp_config(ws.path(), kRunEval),
                             [&](const std::string& warning) { warnings.push_back(warning); });
      // The run sees the user's settings and our server.
      EXPECT_EQ(read_file(config), user_text + "\n\n" + render_codex_mcp_config(kRunEval));
      EXPECT_TRUE(fs::exists(ws / ".codex/config.toml.opforge-backup"));
      if (throws) throw InterruptedError(15);
      // On the normal path cleanup is called explicitly and must report no warnings.
      EXPECT_TRUE(guard.cleanup().empty());
    } catch (const InterruptedError&) {
    }
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(read_file(config), user_text) << "throws=" << throws;
    const FileIdentity after = identity(config);
    // The same inode proves the user's file was restored in place rather than replaced by a new
    // file renamed over it.
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
    EXPECT_FALSE(fs::exists(ws / ".codex/config.toml.opforge-backup"));
  }
}

// The workspace config is a relative symlink to a file outside `.codex` that already defines a
// table named like ours.
TEST(CodexConfigTest, KeepsALinkedUserConfigAndItsTarget) {
  TempDir ws;
  write_file(ws / "shared.toml", "[mcp_servers.opforge-run-eval]\nurl = \"http://mine\"\n");
  fs::create_directories(ws / ".codex");
  fs::create_symlink("../shared.toml", ws / ".codex/config.toml");
  const CodexConfigState state = prepare_codex_mcp_config(ws.path(), kRunEval);
  // The user already configures this server: no second table of that name.
  EXPECT_EQ(read_file(ws / ".codex/config.toml"), "[mcp_servers.opforge-run-eval]\nurl = \"http://mine\"\n");
  // During the run the link is replaced by a regular file. After cleanup the link must come back
  // with its original relative target, and the shared file must be left untouched.
  EXPECT_FALSE(fs::is_symlink(ws / ".codex/config.toml"));
  EXPECT_TRUE(cleanup_codex_mcp_config(state).empty());
  ASSERT_TRUE(fs::is_symlink(ws / ".codex/config.toml"));
  EXPECT_EQ(fs::read_symlink(ws / ".codex/config.toml"), "../shared.toml");
  EXPECT_EQ(read_file(ws / "shared.toml"), "[mcp_servers.opforge-run-eval]\nurl = \"http://mine\"\n");
}

// This is the state a killed run leaves behind: the config holds our file and the backup holds the
// user's file. Prepare must throw and must not touch either file.
TEST(CodexConfigTest, RefusesWhileABackupFromAnInterruptedRunRemains) {
  TempDir ws;
  write_file(ws / ".codex/config.toml", "ours from the killed run\n");
  write_file(ws / ".codex/config.toml.opforge-backup", "the user's only copy\n");
  try {
    prepare_codex_mcp_config(ws.path(), kRunEval);
    FAIL() << "a second backup would overwrite the user's only copy";
  } catch (const RuntimeError& error) {
    // The message names both paths, with the workspace path filled in twice through the `{0}`
    // placeholder.
    EXPECT_EQ(std::string(error.what()),
              fmt::format("A saved copy of the workspace Codex config from an interrupted run is still "
                          "present: {0}/.codex/config.toml.opforge-backup; move it back to "
                          "{0}/.codex/config.toml (or delete it) before running again",
                          ws.path().string()));
  }
  EXPECT_EQ(read_file(ws / ".codex/config.toml.opforge-backup"), "the user's only copy\n");
  EXPECT_EQ(read_file(ws / ".codex/config.toml"), "ours from the killed run\n");
}

TEST(CodexConfigTest, CommandLineOverridesAreExact) {
  // Each server becomes a `-c` pair whose value is an inline table with the URL, approval mode
  // "approve" and the timeout passed in (1800 here).
  EXPECT_EQ(codex_mcp_server_overrides(kRunEval, 1800),
            (std::vector<std::string>{
                "-c",
                "mcp_servers.opforge-run-eval={url=\"http://127.0.0.1:41234/mcp?workspace=%2Fhome%2Fdev%2F"
                "relu-ws\",default_tools_approval_mode=\"approve\",tool_timeout_sec=1800}"}));
  // A server name containing a dot is quoted, so the dotted key stays one name instead of becoming
  // a nested path.
  EXPECT_EQ(codex_mcp_server_overrides({{"a.b", "u"}}, 5)[1],
            "mcp_servers.\"a.b\"={url=\"u\",default_tools_approval_mode=\"approve\",tool_timeout_sec=5}");
  // PreToolUse runs the guard script and then the trace script with the event name as its
  // argument; PostToolUse runs only the trace script. Every hook has a timeout of 30.
  EXPECT_EQ(codex_hook_overrides("/ws/.codex/opforge-hooks", "python3"),
            (std::vector<std::string>{
                "-c",
                "hooks.PreToolUse=[{hooks=[{type=\"command\",command=\"python3 /ws/.codex/opforge-hooks/"
                "pretooluse_guard.py\",timeout=30},{type=\"command\",command=\"python3 /ws/.codex/"
                "opforge-hooks/tool_trace_hook.py PreToolUse\",timeout=30}]}]",
                "-c",
                "hooks.PostToolUse=[{hooks=[{type=\"command\",command=\"python3 /ws/.codex/opforge-hooks/"
                "tool_trace_hook.py PostToolUse\",timeout=30}]}]"}));
  EXPECT_EQ(
      codex_hook_trust_overrides(
          {{"session:pre_tool_use:0:0", "sha256:ab"}, {"session:post_tool_use:0:0", "sha256:cd"}}),
      (std::vector<std::string>{"-c",
                                "hooks.state={\"session:pre_tool_use:0:0\"={trusted_hash=\"sha256:ab\"},"
                                "\"session:post_tool_use:0:0\"={trusted_hash=\"sha256:cd\"}}"}));
  // With no trusted hooks the result is empty: no stray `-c` with an empty table.
  EXPECT_TRUE(codex_hook_trust_overrides({}).empty());
}

// Passes the overrides through the fake `codex` binary, which records how it parsed them. This
// checks the quoting on a hook directory with an apostrophe, double quotes and a backslash, and on
// a URL ending in a backslash.
TEST(CodexConfigTest, OverridesWithAwkwardPathsParseAsCodexReadsThem) {
  TempDir root;
  testing::FakeAgentSetup agents(root.path());
  // No steps and ignored stdin make the fake agent record its arguments and exit.
  agents.set_scenario(Json{{"stdin", "ignore"}, {"steps", Json::array()}});
  const fs::path hook_dir = root / "it's a \"dir\"\\x/.codex/opforge-hooks";
  std::vector<std::string> argv{(agents.bin_dir() / "codex").string(), "exec"};
  for (const auto& words : {codex_mcp_server_overrides({{"opforge-run-eval", "http://h/\"q\"\\"}}, 900),
                            codex_hook_overrides(hook_dir, "/usr/bin/python3")}) {
    argv.insert(argv.end(), words.begin(), words.end());
  }
  argv.emplace_back("the prompt");
  const auto result = testing::run_program(argv, {.env = agents.env(), .cwd = root.path()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json overrides = agents.records().at(0)["overrides"];
  EXPECT_EQ(overrides["mcp_servers.opforge-run-eval"],
            Json::parse(R"({"url": "http://h/\"q\"\\", "default_tools_approval_mode": "approve",
                            "tool_timeout_sec": 900})"));
  // The expected command is built by `codex_hook_command` itself, so this checks that the command
  // survives the `-c` quoting intact, whatever shell quoting that function applies to the path.
  EXPECT_EQ(overrides["hooks.PreToolUse"][0]["hooks"][0]["command"],
            codex_hook_command("/usr/bin/python3", hook_dir / "pretooluse_guard.py"));
  EXPECT_EQ(overrides["hooks.PostToolUse"][0]["hooks"][0]["command"],
            codex_hook_command("/usr/bin/python3", hook_dir / "tool_trace_hook.py", "PostToolUse"));
}

TEST(CodexConfigTest, ToolTimeoutCoversThreeOfTheLongerHarnessLimits) {
  // The current values are saved so the loop below can set or unset both variables freely and
  // restore them at the end. EXPECT is used, not ASSERT, so a failure does not skip the restore.
  const std::optional<std::string> saved_bench = get_env(kBenchTimeoutVariable);
  const std::optional<std::string> saved_test = get_env(kTestTimeoutVariable);
  const auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      set_env(name, *value);
    } else {
      ::unsetenv(name);
    }
  };
  struct Case {
    std::optional<std::string> bench;
    std::optional<std::string> test;
    int expected;
  };
  // From these cases: the result is three times the larger usable value (1800 gives 5400; 100 and
  // 200 give 600; 60 and 60 give 180). Non-numeric, zero, negative and overflowing values all end
  // at 2700, the same as both unset.
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, 2700},
                                   {"1800", std::nullopt, 5400},
                                   {"100", "200", 600},
                                   {"abc", "0", 2700},
                                   {"-5", "99999999999", 2700},
                                   {"60", "60", 180}};
  for (const Case& entry : cases) {
    put(kBenchTimeoutVariable, entry.bench);
    put(kTestTimeoutVariable, entry.test);
    EXPECT_EQ(codex_mcp_tool_timeout_seconds(), entry.expected)
        << entry.bench.value_or("(unset)") << " / " << entry.test.value_or("(unset)");
  }
  put(kBenchTimeoutVariable, saved_bench);
  put(kTestTimeoutVariable, saved_test);
}

}  // namespace
}  // namespace opforge
