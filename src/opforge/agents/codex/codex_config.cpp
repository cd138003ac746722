/*
 * Builds the Codex settings for a run: the text of the workspace's .codex/config.toml with the
 * requested MCP server tables, and the "-c" command-line overrides for MCP servers, hooks and hook
 * trust. The config file goes through stage_config_file, which sets aside a user file and calls
 * back with its path to get the text to write. The callback appends our tables to the user's text.
 * Cleanup passes the same state to unstage_config_file. toml_string and toml_key do the quoting
 * for every override. codex_mcp_tool_timeout_seconds derives the tool timeout from two environment
 * variables.
 */
#include "opforge/agents/codex/codex_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "opforge/agents/codex/codex_hooks.hpp"
#include "opforge/agents/staging/hook_staging.hpp"
#include "opforge/core/ascii_text.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/shell_quote.hpp"

namespace opforge {
namespace {

constexpr int kHookTimeoutSeconds = 30;
constexpr const char* kCodexConfigLabel = "Codex config";

// The user's text followed by our tables, leaving out a server the user's
// file already configures (a second table of that name would make the file
// invalid; the command-line override still carries ours).
std::string merged_config(const std::string& user_text, const std::vector<McpServerUrl>& servers) {
  std::vector<McpServerUrl> added;
  for (const auto& server : servers) {
    // This is a plain substring search, so any mention counts as configured, including a comment
    // or a longer name with the same start: looking for "docs" also matches "mcp_servers.docs2".
    if (user_text.find("mcp_servers." + server.name) == std::string::npos) added.push_back(server);
  }
  // When every server is already mentioned, the user's text is written back unchanged.
  if (added.empty()) return user_text;
  std::string text = user_text;
  // Ensures a line feed and then a blank line before our tables, e.g. "a = 1" becomes "a = 1\n\n";
  // empty text gets no separator.
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  return text + render_codex_mcp_config(added);
}

}  // namespace

std::string render_codex_mcp_config(const std::vector<McpServerUrl>& servers) {
  std::string text;
  for (const auto& server : servers) {
    // The URL is quoted by serializing it as a JSON string; the name goes into the header as it
    // stands.
    text += fmt::format("[mcp_servers.{}]\nurl = {}\n\n", server.name, dumps(Json(server.url)));
  }
  // Each table ends with a blank line to separate it from the next; the one after the last table
  // is trimmed here.
  return std::string(trim_trailing_blanks(text)) + "\n";
}

fs::path codex_config_path(const fs::path& workdir) { return workdir / ".codex" / "config.toml"; }

fs::path codex_config_backup_path(const fs::path& workdir) {
  return workdir / ".codex" / "config.toml.opforge-backup";
}

CodexConfigState prepare_codex_mcp_config(const fs::path& workdir, const std::vector<McpServerUrl>& servers) {
  const fs::path workspace = absolute_path(workdir);
  // No servers means no file, and no check for a leftover backup.
  if (servers.empty()) return nothing_staged(codex_config_path(workspace));
  return stage_config_file(codex_config_path(workspace), codex_config_backup_path(workspace),
                           kCodexConfigLabel, [&](const std::optional<fs::path>& user_file) {
                             // Without a user file the staged file holds only our tables.
                             if (!user_file) return render_codex_mcp_config(servers);
                             std::string user_text;
                             // A user path that is not a regular file contributes empty text, so
                             // merged_config returns just our tables.
                             if (fs::is_regular_file(*user_file)) user_text = read_text_file(*user_file);
                             return merged_config(user_text, servers);
                           });
}

std::vector<std::string> cleanup_codex_mcp_config(const CodexConfigState& state) {
  return unstage_config_file(state, kCodexConfigLabel);
}

std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    // The switch uses the char, but the range test uses the unsigned byte, so bytes of 0x80 and
    // above pass through unchanged.
    switch (character) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          quoted += character;
        }
    }
  }
  return quoted + "\"";
}

std::string toml_key(std::string_view key) {
  // An empty key is never bare and comes out as a quoted empty string.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char character) {
    return std::isalnum(static_cast<unsigned char>(character)) != 0 || character == '_' || character == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

int codex_mcp_tool_timeout_seconds() {
  const auto limit = [](const char* variable) {
    const std::optional<std::string> value = get_nonempty_env(variable);
    // At most nine digits keeps std::stoi inside int range; values like "10s", "-5" or an unset
    // variable fall back to 900.
    if (!value || value->size() > 9 ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return kDefaultBenchTimeoutSeconds;
    }
    const int seconds = std::stoi(*value);
    // An all-zero value such as "0" also falls back to 900.
    return seconds > 0 ? seconds : kDefaultBenchTimeoutSeconds;
  };
  // Two harness runs and the wait for a device fit in three limits.
  constexpr int kRunsPerCall = 3;
  // E.g. a test limit of 600 and an unset bench limit give max(600, 900) = 900, so the timeout is
  // 2700 seconds.
  return kRunsPerCall * std::max(limit(kTestTimeoutVariable), limit(kBenchTimeoutVariable));
}

std::vector<std::string> codex_mcp_server_overrides(const std::vector<McpServerUrl>& servers,
                                                    int tool_timeout_seconds) {
  std::vector<std::string> arguments;
  for (const auto& server : servers) {
    arguments.emplace_back("-c");
    // Doubled braces are literal braces in fmt, so the value is a TOML inline table; the name goes
    // through toml_key and the URL through toml_string.
    arguments.push_back(
        fmt::format("mcp_servers.{}={{url={},default_tools_approval_mode=\"approve\",tool_timeout_sec={}}}",
                    toml_key(server.name), toml_string(server.url), tool_timeout_seconds));
  }
  return arguments;
}

std::string codex_hook_command(const std::string& python, const fs::path& script,
                               const std::string& event_argument) {
  // Both parts are shell-quoted because Codex runs the command through the shell.
  std::string command = shell_quote(python) + " " + shell_quote(script.string());
  // append(), not " " + temporary: GCC 12 reports a false stringop-overflow on that.
  if (!event_argument.empty()) command.append(" ").append(shell_quote(event_argument));
  return command;
}

std::vector<std::string> codex_hook_overrides(const fs::path& hook_dir, const std::string& python) {
  // Each handler is an inline table whose command is a TOML string and whose timeout is 30
  // seconds.
  const auto handler = [&](const char* script, const std::string& event) {
    return fmt::format("{{type=\"command\",command={},timeout={}}}",
                       toml_string(codex_hook_command(python, hook_dir / script, event)),
                       kHookTimeoutSeconds);
  };
  // Before a tool, the guard is listed ahead of the trace script in the same hooks array; after a
  // tool, only the trace script runs.
  return {
      "-c",
      fmt::format("hooks.PreToolUse=[{{hooks=[{},{}]}}]", handler(kCodexGuardScript, ""),
                  handler(kCodexTraceScript, "PreToolUse")),
      "-c",
      fmt::format("hooks.PostToolUse=[{{hooks=[{}]}}]", handler(kCodexTraceScript, "PostToolUse")),
  };
}

std::vector<std::string> codex_hook_trust_overrides(const std::vector<CodexHookTrust>& trusted) {
  // With no trusted hooks no "-c" is passed at all, rather than an empty hooks.state.
  if (trusted.empty()) return {};
  std::string entries;
  for (const auto& hook : trusted) {
    if (!entries.empty()) entries += ",";
    // Keys are always quoted, e.g. key "a" and hash "sha256:x" give "a"={trusted_hash="sha256:x"};
    // entries are joined with commas.
    entries += fmt::format("{}={{trusted_hash={}}}", toml_string(hook.key), toml_string(hook.hash));
  }
  return {"-c", "hooks.state={" + entries + "}"};
}

}  // namespace opforge
