#pragma once
// Codex configuration for one run: the workspace's .codex/config.toml with the
// request's MCP servers, and the `-c key=value` overrides that make the MCP
// servers and the staged hooks effective on the command line.
//
// Codex reads a workspace's .codex/config.toml and .codex/hooks.json only in
// a project the user has trusted, and skips untrusted hooks without a word.
// The files are still written (trusted projects read them); the overrides
// carry the same settings for every project.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/agents/staging/staged_config_file.hpp"
#include "opforge/agents/staging/undo_guard.hpp"
#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kBenchTimeoutVariable = "OPFORGE_BENCH_TIMEOUT_SECONDS";
inline constexpr const char* kTestTimeoutVariable = "OPFORGE_TEST_TIMEOUT_SECONDS";
inline constexpr int kDefaultBenchTimeoutSeconds = 900;
// Runs every hook without asking for trust; only a fallback when trust for
// our own hooks cannot be obtained for the run.
inline constexpr const char* kCodexBypassHookTrustFlag = "--dangerously-bypass-hook-trust";

// The text of .codex/config.toml: per server "[mcp_servers.{name}]",
// "url = <JSON string>" and an empty line; trailing whitespace removed, one
// final line feed.
std::string render_codex_mcp_config(const std::vector<McpServerUrl>& servers);

// What writing .codex/config.toml did, for undoing it. A user's own
// .codex/config.toml is set aside and comes back (StagedConfigFile); the
// run's file holds the user's text followed by our server tables.
using CodexConfigState = StagedConfigFile;

fs::path codex_config_path(const fs::path& workdir);
fs::path codex_config_backup_path(const fs::path& workdir);

// Writes .codex/config.toml for the servers (nothing when there are none).
// Refuses to run when a backup left by an interrupted run is still there,
// so that a second run can never overwrite the only copy of the user's file.
CodexConfigState prepare_codex_mcp_config(const fs::path& workdir, const std::vector<McpServerUrl>& servers);

// Deletes the run's file, restores the user's file, and removes .codex/ when
// it is empty and no user file was there. Failures come back as warnings.
std::vector<std::string> cleanup_codex_mcp_config(const CodexConfigState& state);

// Restores the workspace configuration when it goes out of scope.
using CodexConfigGuard = UndoGuard<CodexConfigState, cleanup_codex_mcp_config>;

// TOML basic string (double quotes, escapes for quotes, backslashes and
// control characters).
std::string toml_string(std::string_view text);
// A bare TOML key when it holds only letters, digits, "_" and "-"; else quoted.
std::string toml_key(std::string_view key);

// The MCP tool timeout: three times the longer of OPFORGE_TEST_TIMEOUT_SECONDS
// and OPFORGE_BENCH_TIMEOUT_SECONDS (each 900 unless a positive integer). A
// call may run two harnesses (a test and its reference) and wait for a device
// first, far longer than Codex's default of 60 s.
int codex_mcp_tool_timeout_seconds();

// "-c", "mcp_servers.<name>={url=\"...\",default_tools_approval_mode=\"approve\",tool_timeout_sec=N}"
// per server. Without the approval mode `codex exec` cancels every MCP call.
std::vector<std::string> codex_mcp_server_overrides(const std::vector<McpServerUrl>& servers,
                                                    int tool_timeout_seconds);

// The hook command lines Codex runs through the shell for the staged scripts.
std::string codex_hook_command(const std::string& python, const fs::path& script,
                               const std::string& event_argument = "");

// "-c", "hooks.PreToolUse=[...]", "-c", "hooks.PostToolUse=[...]": the guard
// and the trace script before every tool, the trace script after it, all
// pointing at the scripts staged in `hook_dir`.
std::vector<std::string> codex_hook_overrides(const fs::path& hook_dir, const std::string& python);

// Trust for one hook for this run only, as `codex app-server` reports it
// from "hooks/list": its key and current hash ("sha256:...").
struct CodexHookTrust {
  std::string key;
  std::string hash;
};

// "-c", "hooks.state={\"<key>\"={trusted_hash=\"sha256:...\"},...}"; nothing
// without entries. Never written to the user's configuration.
std::vector<std::string> codex_hook_trust_overrides(const std::vector<CodexHookTrust>& trusted);

}  // namespace opforge
