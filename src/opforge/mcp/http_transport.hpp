#pragma once
// MCP's streamable HTTP transport at /mcp on the loopback address: request
// screening (Host, Origin, content type, size), JSON-RPC parsing, and the
// answers as JSON or as an event stream that carries keep-alive comments
// while a tool call runs. What a message means is the handler's business.
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/mcp/pending_call.hpp"

namespace opforge {

inline constexpr const char* kMcpEndpointPath = "/mcp";
inline constexpr const char* kLoopbackAddress = "127.0.0.1";
inline constexpr const char* kSessionHeader = "Mcp-Session-Id";

struct McpHttpRequest {
  Json message;
  // Empty when the client sent no session id.
  std::string session_id;
  // Every `workspace` query value, in order.
  std::vector<std::string> workspace_values;
  bool accepts_event_stream = false;
};

struct McpHttpReply {
  int status = 200;
  // Absent: no body (202 for notifications and responses).
  std::optional<Json> body;
  std::optional<std::string> session_id;
  // A tools/call still running; its answer is streamed when it ends.
  std::shared_ptr<PendingCall> pending;
};

class McpMessageHandler {
 public:
  virtual ~McpMessageHandler() = default;
  virtual McpHttpReply on_message(const McpHttpRequest& request) = 0;
  // DELETE: false for an unknown session.
  virtual bool on_session_delete(const std::string& session_id) = 0;
};

struct McpHttpSettings {
  // How often a waiting tools/call answer sends a keep-alive, so a client
  // that went away is noticed.
  std::chrono::milliseconds keep_alive_interval{10000};
  std::size_t max_body_bytes = std::size_t{1} << 20U;
  std::size_t max_workers = 2048;
};

class McpHttpTransport {
 public:
  McpHttpTransport(McpMessageHandler& handler, McpHttpSettings settings);
  ~McpHttpTransport();
  McpHttpTransport(const McpHttpTransport&) = delete;
  McpHttpTransport& operator=(const McpHttpTransport&) = delete;

  // Reserves the listening socket (port 0: the system chooses) and starts
  // serving on a thread of its own. Raises RuntimeError with the start
  // messages of the run-eval server.
  void start(int port);
  [[nodiscard]] int port() const { return port_; }
  // Stops accepting, ends open exchanges and waits at most `limit` for the
  // serving thread; RuntimeError when it is still running then.
  void stop(std::chrono::milliseconds limit);

 private:
  class Server;

  McpMessageHandler& handler_;
  McpHttpSettings settings_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace opforge
