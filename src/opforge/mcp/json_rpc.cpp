/*
 * Sorts an incoming JSON-RPC 2.0 message by which of id, method, result and error it carries, and
 * builds the result and error envelopes sent back.
 */
#include "opforge/mcp/json_rpc.hpp"

namespace opforge {

MessageKind message_kind(const Json& message) {
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") return MessageKind::invalid;
  const bool has_id = message.contains("id");
  // A present id must be a string or an integer; a null or fractional id makes the whole message
  // invalid.
  if (has_id && !message["id"].is_string() && !message["id"].is_number_integer()) return MessageKind::invalid;
  if (message.contains("method")) {
    if (!message["method"].is_string()) return MessageKind::invalid;
    return has_id ? MessageKind::request : MessageKind::notification;
  }
  // A response needs an id plus a result or error; an object with only jsonrpc and an id is
  // invalid.
  if (has_id && (message.contains("result") || message.contains("error"))) return MessageKind::response;
  return MessageKind::invalid;
}

Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace opforge
