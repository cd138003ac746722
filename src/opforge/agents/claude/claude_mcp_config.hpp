#pragma once
// The request-scoped MCP configuration of a Claude run: <workspace>/.claude/
// mcp.json, handed to Claude with --mcp-config and removed after the run.
//
// A user's own .claude/mcp.json is never lost: as with the Codex
// configuration it is renamed aside to .claude/mcp.json.opforge-backup (the
// same inode, so content, mode and times come back unchanged), the run's
// file keeps the user's servers and adds ours, and clean-up renames the
// backup back over it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/staging/staged_config_file.hpp"
#include "opforge/agents/staging/undo_guard.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

namespace fs = std::filesystem;

// What writing .claude/mcp.json did, for undoing it.
using ClaudeMcpConfigState = StagedConfigFile;

fs::path claude_mcp_config_path(const fs::path& workdir);
fs::path claude_mcp_config_backup_path(const fs::path& workdir);

// {"mcpServers": {name: {"type": "http", "url": url}, ...}} in the servers'
// order, on top of `user_config` when that is a JSON object (its other keys
// and servers kept, a server of the same name replaced by ours); two-space
// indentation and a final line feed.
std::string render_claude_mcp_config(const std::vector<McpServerUrl>& servers,
                                     const std::optional<Json>& user_config = std::nullopt);

// Writes .claude/mcp.json for the servers (nothing when there are none).
// Refuses to run when a backup left by an interrupted run is still there,
// so that a second run can never overwrite the only copy of the user's file.
ClaudeMcpConfigState prepare_claude_mcp_config(const fs::path& workdir,
                                               const std::vector<McpServerUrl>& servers);

// Deletes the run's file, restores the user's file, and removes .claude/
// when this run created it and it is empty now. Failures come back as
// warnings.
std::vector<std::string> cleanup_claude_mcp_config(const ClaudeMcpConfigState& state);

// Restores the workspace configuration when it goes out of scope.
using ClaudeMcpConfigGuard = UndoGuard<ClaudeMcpConfigState, cleanup_claude_mcp_config>;

}  // namespace opforge
