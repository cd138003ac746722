#pragma once
// The JSON-RPC 2.0 envelope of MCP messages: what kind of message arrived and
// the response and error objects we send back.
#include <optional>
#include <string>

#include "opforge/core/json_text.hpp"

namespace opforge {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

enum class MessageKind { request, notification, response, invalid };

MessageKind message_kind(const Json& message);

Json rpc_result(const Json& id, Json result);
// `id` is null when the request's own id could not be read.
Json rpc_error(const Json& id, int code, const std::string& message);

}  // namespace opforge
