#pragma once
// Which managed MCP servers an agent request gets, and their URLs for a
// workspace. The run-eval server itself is not part of this build yet, so a
// request that needs it is refused before any agent starts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

inline constexpr const char* kRunEvalMcpServerName = "opforge-run-eval";

// ["opforge-run-eval"] when MCP is enabled and the run-eval skill is staged;
// absent otherwise.
std::optional<std::vector<std::string>> managed_mcp_server_names_for_request(
    const std::optional<std::vector<std::string>>& staged_skill_names, bool enable_mcp);

// The servers' URLs for `workdir`, in the given order. Raises ValueError for
// a name we do not manage and RuntimeError while no server can be started.
std::vector<McpServerUrl> resolve_managed_mcp_servers(
    const std::filesystem::path& workdir, const std::optional<std::vector<std::string>>& names);

}  // namespace opforge
