#include "opforge/mcp/managed_mcp.hpp"

#include <algorithm>

#include "opforge/core/errors.hpp"

namespace opforge {

std::optional<std::vector<std::string>> managed_mcp_server_names_for_request(
    const std::optional<std::vector<std::string>>& staged_skill_names, bool enable_mcp) {
  if (!enable_mcp || !staged_skill_names) return std::nullopt;
  const bool run_eval_staged =
      std::find(staged_skill_names->begin(), staged_skill_names->end(), "triton-npu-run-eval") !=
      staged_skill_names->end();
  if (!run_eval_staged) return std::nullopt;
  return std::vector<std::string>{kRunEvalMcpServerName};
}

std::vector<McpServerUrl> resolve_managed_mcp_servers(
    const std::filesystem::path& /*workdir*/, const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return {};
  for (const auto& name : *names) {
    if (name != kRunEvalMcpServerName) throw ValueError("Unsupported managed MCP server: " + name);
  }
  throw RuntimeError(
      "The run-eval MCP server is not available in this build; run without --enable-mcp.");
}

}  // namespace opforge
