#pragma once
// What the run-eval server answers to each MCP message: the handshake, the
// tool list, the empty lists some clients ask for at start, tool calls (run
// on a thread of their own) and cancellations.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "opforge/mcp/http_transport.hpp"
#include "opforge/mcp/lease_queue.hpp"
#include "opforge/mcp/session_table.hpp"
#include "opforge/mcp/tool_call.hpp"

namespace opforge {

inline constexpr const char* kRunEvalServerVersion = "0.1.0";

// The protocol versions we speak; another asked for gets the default.
const std::vector<std::string>& supported_protocol_versions();
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

class RunEvalHandler : public McpMessageHandler {
 public:
  // `served_only`: tool calls are refused for any workspace not registered
  // through serve_workspace(), and their paths must stay inside it.
  RunEvalHandler(std::vector<std::string> devices, ToolCallSettings settings, bool served_only);

  McpHttpReply on_message(const McpHttpRequest& request) override;
  bool on_session_delete(const std::string& session_id) override;

  void serve_workspace(const std::filesystem::path& workspace);
  // Ends running calls and wakes waiting ones with a tool error.
  void close();

 private:
  McpHttpReply call_tool(const McpHttpRequest& request, const Json& id);
  // The workspace of a call, checked; ValueError with the message otherwise.
  std::filesystem::path call_workspace(const McpHttpRequest& request);

  LeaseQueue leases_;
  SessionTable sessions_;
  ToolCallSettings settings_;
  bool served_only_;
  std::mutex served_mutex_;
  std::set<std::filesystem::path> served_;
};

}  // namespace opforge
