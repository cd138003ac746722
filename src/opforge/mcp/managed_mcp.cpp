/*
 * Keeps one process-wide run-eval HTTP server behind static, locked state. Each scope raises a
 * holder count, and the first resolution inside a scope starts the server on a system-chosen port.
 * The leave that brings the count to zero takes the server out and closes it outside the lock. The
 * names for a request map a staged run-eval skill to the server's name.
 */
#include "opforge/mcp/managed_mcp.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>

#include "opforge/core/errors.hpp"
#include "opforge/mcp/run_eval_server.hpp"

namespace opforge {
namespace {

struct ScopeState {
  std::recursive_mutex mutex;
  int holders = 0;
  std::unique_ptr<RunningHttpMcpServer> server;
};

ScopeState& scope_state() {
  // A function-local static is built on first use and shared by every thread.
  static ScopeState state;
  return state;
}

}  // namespace

std::optional<std::vector<std::string>> managed_mcp_server_names_for_request(
    const std::optional<std::vector<std::string>>& staged_skill_names, bool enable_mcp) {
  if (!enable_mcp || !staged_skill_names) return std::nullopt;
  const bool run_eval_staged = std::find(staged_skill_names->begin(), staged_skill_names->end(),
                                         "triton-npu-run-eval") != staged_skill_names->end();
  if (!run_eval_staged) return std::nullopt;
  return std::vector<std::string>{kRunEvalMcpServerName};
}

ManagedMcpScope::ManagedMcpScope() {
  // This is called only for its checks, so a bad device setting raises here before the holder
  // count changes.
  run_eval_pool_devices();
  ScopeState& state = scope_state();
  const std::lock_guard lock(state.mutex);
  ++state.holders;
}

ManagedMcpScope::~ManagedMcpScope() {
  if (left_) return;
  try {
    leave();
  } catch (const std::exception& failure) {
    std::cerr << "Warning: " << failure.what() << "\n";
  }
}

void ManagedMcpScope::leave() {
  if (left_) return;
  left_ = true;
  ScopeState& state = scope_state();
  std::unique_ptr<RunningHttpMcpServer> server;
  {
    const std::lock_guard lock(state.mutex);
    // The pointer is moved out under the lock, so a later resolution sees no server and starts a
    // new one while this one closes.
    if (--state.holders == 0) server = std::move(state.server);
  }
  // Closing waits for calls to end; other threads may enter meanwhile and
  // start a fresh server.
  if (server) server->close();
}

std::vector<McpServerUrl> resolve_managed_mcp_servers(const std::filesystem::path& workdir,
                                                      const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return {};
  for (const auto& name : *names) {
    if (name != kRunEvalMcpServerName) throw ValueError("Unsupported managed MCP server: " + name);
  }
  ScopeState& state = scope_state();
  const std::lock_guard lock(state.mutex);
  if (state.holders == 0) throw RuntimeError("Managed MCP scope is not active.");
  if (!state.server) {
    RunEvalServerOptions options;
    options.served_only = true;
    state.server = RunningHttpMcpServer::start(0, options);
  }
  std::vector<McpServerUrl> servers;
  for (const auto& name : *names)
    servers.push_back(McpServerUrl{name, state.server->url_for_workspace(workdir)});
  return servers;
}

std::optional<int> managed_mcp_server_port() {
  ScopeState& state = scope_state();
  const std::lock_guard lock(state.mutex);
  if (!state.server) return std::nullopt;
  return state.server->port();
}

}  // namespace opforge
