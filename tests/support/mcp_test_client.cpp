/*
 * Drives the MCP endpoint over plain HTTP for tests. McpTestClient wraps JSON-RPC messages in
 * POSTs to /mcp, adding a percent-encoded workspace query when one is set, and http_exchange sends
 * each one through a fresh httplib client to 127.0.0.1. initialize stores the Mcp-Session-Id
 * answer header, which post then attaches to every later message. Request ids come from next_id_,
 * while call uses the id it is given. HttpAnswer::message reads either a JSON body or the first
 * data line of an event stream.
 */
#include "support/mcp_test_client.hpp"

#include <mutex>
#include <stdexcept>

#include "opforge/mcp/http_library.hpp"

namespace opforge::testing {
namespace {

// Letters, digits and / - _ . pass through, and every other byte becomes %XX in uppercase hex, so
// "a b" becomes "a%20b".
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Holds '%', at most two hex digits for an unsigned char, and the terminator.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace

Json HttpAnswer::message() const {
  // rfind at position 0 matches only a prefix, so a type with parameters such as "; charset=utf-8"
  // still counts as an event stream.
  if (content_type.rfind("text/event-stream", 0) == 0) {
    const std::size_t data = body.find("data: ");
    if (data == std::string::npos) throw std::runtime_error("no message event in: " + body);
    // Takes the text after the first "data: " up to the next newline. With no newline, find gives
    // npos, and the oversized length makes substr keep the rest of the body.
    return Json::parse(body.substr(data + 6, body.find('\n', data) - data - 6));
  }
  return Json::parse(body);
}

namespace {

HttpAnswer exchange_once(int port, const HttpAsk& ask, double timeout_seconds) {
  httplib::Client client("127.0.0.1", port);
  // The fractional part is dropped, so 2.7 seconds becomes 2.
  const auto seconds = static_cast<time_t>(timeout_seconds);
  client.set_read_timeout(seconds, 0);
  client.set_write_timeout(seconds, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : ask.headers) headers.emplace(name, value);
  const auto send = [&]() -> httplib::Result {
    if (ask.method == "POST")
      return client.Post(ask.target.c_str(), headers, ask.body, ask.content_type.c_str());
    if (ask.method == "GET") return client.Get(ask.target.c_str(), headers);
    if (ask.method == "DELETE") return client.Delete(ask.target.c_str(), headers);
    // The throw happens inside send, so an unknown method fails before any traffic.
    throw std::runtime_error("unsupported method " + ask.method);
  };
  const httplib::Result result = send();
  HttpAnswer answer;
  // A failed connection or a timeout returns the defaults: status -1 and empty strings.
  if (!result) return answer;
  answer.status = result->status;
  answer.content_type = result->get_header_value("Content-Type");
  // An absent header gives an empty string, so session_id stays empty when the server sends none.
  answer.session_id = result->get_header_value("Mcp-Session-Id");
  answer.body = result->body;
  return answer;
}

}  // namespace

HttpAnswer http_exchange(int port, const HttpAsk& ask, double timeout_seconds) {
  // The library builds its response-line pattern once, on first use, behind a
  // guard in its own (uninstrumented) code. A throwaway GET made under
  // call_once builds it before any two threads can race to, in a way
  // ThreadSanitizer sees; the caller's own exchange never waits on another's.
  static std::once_flag warmed_up;
  // The warm-up's answer is discarded. It uses the port and timeout of whichever call comes first.
  std::call_once(warmed_up, [&] {
    HttpAsk warm_up;
    warm_up.method = "GET";
    warm_up.target = "/";
    exchange_once(port, warm_up, timeout_seconds);
  });
  return exchange_once(port, ask, timeout_seconds);
}

std::string McpTestClient::target() const {
  return workspace_.empty() ? "/mcp" : "/mcp?workspace=" + percent_encoded(workspace_);
}

HttpAnswer McpTestClient::post(const Json& message, bool event_stream) {
  HttpAsk ask;
  ask.target = target();
  ask.body = message.dump();
  ask.headers["Accept"] = event_stream ? "application/json, text/event-stream" : "application/json";
  // Before initialize stores an id, messages go out without this header.
  if (!session_id_.empty()) ask.headers["Mcp-Session-Id"] = session_id_;
  return http_exchange(port_, ask);
}

Json McpTestClient::initialize(const std::string& version) {
  const HttpAnswer answer = post(Json{{"jsonrpc", "2.0"},
                                      {"id", next_id_++},
                                      {"method", "initialize"},
                                      {"params",
                                       {{"protocolVersion", version},
                                        {"capabilities", Json::object()},
                                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
  // The session id is taken only from a 200 answer, and before the notification so that the
  // notification carries it.
  if (answer.status != 200) throw std::runtime_error("initialize failed: " + answer.body);
  session_id_ = answer.session_id;
  notify("notifications/initialized", Json::object());
  return answer.message();
}

Json McpTestClient::request(const std::string& method, const Json& params) {
  return post(Json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}}).message();
}

HttpAnswer McpTestClient::call(const std::string& tool, const Json& arguments, bool event_stream,
                               const Json& id) {
  return post(Json{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", tool}, {"arguments", arguments}}}},
              event_stream);
}

void McpTestClient::notify(const std::string& method, const Json& params) {
  // Without an id this is a JSON-RPC notification, and anything but 202 counts as failure.
  const HttpAnswer answer = post(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  if (answer.status != 202)
    throw std::runtime_error("notification answered " + std::to_string(answer.status));
}

Json structured_result(const HttpAnswer& answer) {
  const Json message = answer.message();
  // at() throws when the answer holds an error instead of a result, or when the result lacks
  // structuredContent.
  return message.at("result").at("structuredContent");
}

}  // namespace opforge::testing
