#pragma once
// Which managed MCP servers an agent request gets, and the process-wide scope
// that keeps one run-eval server alive while any agent run needs it. Every
// holder of a scope shares the server; whichever leaves last stops it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

// ["opforge-run-eval"] when MCP is enabled and the run-eval skill is staged;
// absent otherwise.
std::optional<std::vector<std::string>> managed_mcp_server_names_for_request(
    const std::optional<std::vector<std::string>>& staged_skill_names, bool enable_mcp);

// Held around agent runs that may resolve managed servers; scopes nest, one
// per thread at a time in strict order. Entering checks the device settings
// the server will use (ValueError), so a bad setting fails before any agent
// starts; the server itself starts on the first resolution.
class ManagedMcpScope {
 public:
  ManagedMcpScope();
  ManagedMcpScope(const ManagedMcpScope&) = delete;
  ManagedMcpScope& operator=(const ManagedMcpScope&) = delete;
  // Leaves if leave() was not called; a stop failure is a warning on stderr
  // here, never an exception.
  ~ManagedMcpScope();

  // Leaves the scope; when this was the last holder, stops the server and
  // raises RuntimeError if it does not stop in time.
  void leave();

 private:
  bool left_ = false;
};

// The servers' URLs for `workdir`, in the given order; empty for no names.
// Starts the shared server on first need. Raises ValueError "Unsupported
// managed MCP server: {name}" for a name we do not manage and RuntimeError
// "Managed MCP scope is not active." outside every scope.
std::vector<McpServerUrl> resolve_managed_mcp_servers(const std::filesystem::path& workdir,
                                                      const std::optional<std::vector<std::string>>& names);

// The running shared server's port, absent while none runs (for tests and
// diagnostics).
std::optional<int> managed_mcp_server_port();

}  // namespace opforge
