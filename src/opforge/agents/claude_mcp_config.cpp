/*
 * Stages the workspace's .claude/mcp.json for one run and undoes it afterwards.
 * prepare_claude_mcp_config moves any existing user file to a backup path and writes a copy that
 * keeps the user's settings and adds the requested servers as HTTP entries under "mcpServers". It
 * records what it did in a ClaudeMcpConfigState: the directory it created, the backup it took, and
 * whether the file was written. cleanup_claude_mcp_config takes that same state and deletes the
 * staged file, renames the backup back, or removes a directory it created. It reports failures as
 * warnings instead of throwing.
 */
#include "opforge/agents/claude_mcp_config.hpp"

#include <fmt/format.h>

#include "opforge/agents/hook_common.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

// The user's file as JSON, when it is a readable JSON object.
std::optional<Json> read_user_config(const fs::path& path) {
  // The error_code overload keeps the check from throwing; any error counts as no file.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  // Parsing without exceptions returns a discarded value for malformed text, so a broken user file
  // is treated like a missing one.
  Json parsed = Json::parse(read_text_file(path), nullptr, false);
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
  // A user config that is not an object is dropped for an empty object; every other top-level key
  // of an object config is kept.
  Json config = user_config && user_config->is_object() ? *user_config : Json::object();
  // An existing "mcpServers" value that is not an object is replaced, and its content is lost from
  // the staged copy.
  if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) {
    config["mcpServers"] = Json::object();
  }
  Json& entries = config["mcpServers"];
  // A user entry with the same name is overwritten, e.g. a user's "docs" server becomes {"type":
  // "http", "url": ...}.
  for (const auto& server : servers) entries[server.name] = {{"type", "http"}, {"url", server.url}};
  return dumps_state_file(config);
}

ClaudeMcpConfigState prepare_claude_mcp_config(const fs::path& workdir,
                                               const std::vector<McpServerUrl>& servers) {
  const fs::path workspace = absolute_path(workdir);
  ClaudeMcpConfigState state;
  state.config_path = claude_mcp_config_path(workspace);
  // With no servers nothing is touched: written stays false and there is no backup, so cleanup
  // does nothing.
  if (servers.empty()) return state;

  const fs::path backup = claude_mcp_config_backup_path(workspace);
  if (path_present(backup)) {
    throw RuntimeError(fmt::format(
        "A saved copy of the workspace Claude MCP config from an interrupted run is still present: "
        "{}; move it back to {} (or delete it) before running again",
        backup.string(), state.config_path.string()));
  }
  const fs::path claude_dir = state.config_path.parent_path();
  // The flag lets cleanup remove .claude only when this run made it.
  if (!path_present(claude_dir)) {
    fs::create_directories(claude_dir);
    state.claude_dir_created = true;
  }
  try {
    std::optional<Json> user_config;
    if (path_present(state.config_path)) {
      // The file is read before it is moved; if it is not valid JSON the staged file holds only
      // our servers, but the original still goes to the backup.
      user_config = read_user_config(state.config_path);
      fs::rename(state.config_path, backup);
      // Set only after the rename succeeds, so cleanup restores only a backup that exists.
      state.backup_path = backup;
    }
    write_file_atomically(state.config_path, render_claude_mcp_config(servers, user_config));
  } catch (...) {
    // written is still false here, so cleanup only moves a taken backup back or removes a created
    // directory before the error propagates.
    cleanup_claude_mcp_config(state);
    throw;
  }
  state.written = true;
  return state;
}

std::vector<std::string> cleanup_claude_mcp_config(const ClaudeMcpConfigState& state) {
  std::vector<std::string> warnings;
  std::error_code error;
  // Only a file this run wrote is deleted.
  if (state.written && path_present(state.config_path)) {
    fs::remove(state.config_path, error);
    if (error) {
      warnings.push_back(fmt::format("Failed to remove the staged Claude MCP config {}: {}",
                                     state.config_path.string(), error.message()));
    }
  }
  if (state.backup_path) {
    // rename() replaces whatever the agent may have left at the path.
    fs::rename(*state.backup_path, state.config_path, error);
    if (error) {
      warnings.push_back(fmt::format("Failed to restore the workspace Claude MCP config {} from {}: {}",
                                     state.config_path.string(), state.backup_path->string(),
                                     error.message()));
    }
  } else if (state.claude_dir_created) {
    const fs::path claude_dir = state.config_path.parent_path();
    // Removal happens only when both queries succeed and the directory is empty, so anything else
    // placed in .claude stays.
    if (fs::is_directory(claude_dir, error) && fs::is_empty(claude_dir, error) && !error) {
      fs::remove(claude_dir, error);
      if (error) {
        warnings.push_back(fmt::format("Failed to remove {}: {}", claude_dir.string(), error.message()));
      }
    }
  }
  return warnings;
}

}  // namespace opforge
