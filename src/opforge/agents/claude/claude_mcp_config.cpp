/*
 * Stages the workspace's .claude/mcp.json so Claude sees each requested MCP server as an HTTP
 * entry, merged into any existing user file. Staging and undoing go through stage_config_file and
 * unstage_config_file, with a fixed backup path beside the file. An empty server list stages
 * nothing.
 */
#include "opforge/agents/claude/claude_mcp_config.hpp"

#include <fmt/format.h>

#include "opforge/core/json_depth.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

constexpr const char* kClaudeConfigLabel = "Claude MCP config";

// The user's file as JSON, when it is a readable JSON object.
std::optional<Json> read_user_config(const fs::path& path) {
  std::error_code error;
  // A missing or non-regular path, unparsable text, or JSON that is not an object gives nullopt,
  // so rendering starts from an empty object.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  Json parsed = parse_json_or_discarded(read_text_file(path));
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

fs::path claude_mcp_config_path(const fs::path& workdir) { return workdir / ".claude" / "mcp.json"; }

fs::path claude_mcp_config_backup_path(const fs::path& workdir) {
  return workdir / ".claude" / "mcp.json.opforge-backup";
}

std::string render_claude_mcp_config(const std::vector<McpServerUrl>& servers,
                                     const std::optional<Json>& user_config) {
  // All other user settings are kept. An mcpServers value that is not an object is replaced, and a
  // server whose name is already present overwrites that entry.
  Json config = user_config && user_config->is_object() ? *user_config : Json::object();
  if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) {
    config["mcpServers"] = Json::object();
  }
  Json& entries = config["mcpServers"];
  for (const auto& server : servers) entries[server.name] = {{"type", "http"}, {"url", server.url}};
  return dumps_state_file(config);
}

ClaudeMcpConfigState prepare_claude_mcp_config(const fs::path& workdir,
                                               const std::vector<McpServerUrl>& servers) {
  // The file and backup paths are built from the absolute workspace path, so the staged state does
  // not depend on the working directory.
  const fs::path workspace = absolute_path(workdir);
  if (servers.empty()) return nothing_staged(claude_mcp_config_path(workspace));
  return stage_config_file(claude_mcp_config_path(workspace), claude_mcp_config_backup_path(workspace),
                           kClaudeConfigLabel, [&](const std::optional<fs::path>& user_file) {
                             return render_claude_mcp_config(
                                 servers, user_file ? read_user_config(*user_file) : std::nullopt);
                           });
}

std::vector<std::string> cleanup_claude_mcp_config(const ClaudeMcpConfigState& state) {
  return unstage_config_file(state, kClaudeConfigLabel);
}

}  // namespace opforge
