#pragma once
// A plain HTTP client for the run-eval MCP endpoint, so tests can send what
// real clients send and also what they never would.
#include <map>
#include <optional>
#include <string>

#include "opforge/core/json_text.hpp"

namespace opforge::testing {

struct HttpAnswer {
  int status = -1;  // -1: no answer (connection failed)
  std::string content_type;
  std::string session_id;
  std::string body;
  // The body as JSON, or the data of the event stream's message event.
  [[nodiscard]] Json message() const;
};

struct HttpAsk {
  std::string method = "POST";
  std::string target = "/mcp";
  std::string body;
  std::map<std::string, std::string> headers;
  std::string content_type = "application/json";
};

HttpAnswer http_exchange(int port, const HttpAsk& ask, double timeout_seconds = 60);

class McpTestClient {
 public:
  McpTestClient(int port, std::string workspace) : port_(port), workspace_(std::move(workspace)) {}

  // initialize; keeps the session id for later requests.
  Json initialize(const std::string& version = "2025-06-18");
  Json request(const std::string& method, const Json& params = Json::object());
  // The JSON-RPC response of a tools/call; `event_stream` asks for SSE.
  HttpAnswer call(const std::string& tool, const Json& arguments, bool event_stream = false,
                  const Json& id = 7);
  void notify(const std::string& method, const Json& params);
  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] std::string target() const;

 private:
  HttpAnswer post(const Json& message, bool event_stream = false);

  int port_;
  std::string workspace_;
  std::string session_id_;
  int next_id_ = 1;
};

// The structuredContent of a tools/call answer (the result object).
Json structured_result(const HttpAnswer& answer);

}  // namespace opforge::testing
