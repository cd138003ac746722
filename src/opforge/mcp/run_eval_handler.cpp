/*
 * Answers MCP messages for the run-eval server. initialize opens a session, a message with an
 * unknown session id gets 404, and notifications and responses get 202 with no body. List methods
 * answer at once, while tools/call checks the workspace, registers the call with its session and
 * returns a PendingCall that runs the tool on its own thread. All calls share one LeaseQueue.
 */
#include "opforge/mcp/run_eval_handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/mcp/json_rpc.hpp"
#include "opforge/mcp/mcp_server_url.hpp"
#include "opforge/mcp/tool_result.hpp"
#include "opforge/mcp/tool_workspace.hpp"

namespace opforge {
namespace {

// Server-defined JSON-RPC error code for an unknown session, sent with HTTP 404.
constexpr int kSessionNotFound = -32001;
// Sessions without a call for this long are forgotten; clients that still
// hold one get 404 and initialize again.
constexpr std::chrono::hours kSessionIdleLimit{1};
constexpr std::size_t kMaxSessions = 4096;

// Echoes the client's protocolVersion when it is supported and falls back to the default when it
// is unsupported, missing or not a string. For example, asking for 2025-06-18 gets 2025-06-18, and
// asking for 2024-01-01 gets the default.
Json initialize_result(const Json& params) {
  const auto& versions = supported_protocol_versions();
  std::string version = kDefaultProtocolVersion;
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    const std::string asked = params["protocolVersion"].get<std::string>();
    if (std::find(versions.begin(), versions.end(), asked) != versions.end()) version = asked;
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", kRunEvalMcpServerName}, {"version", kRunEvalServerVersion}}}};
}

Json tools_list_result() {
  Json tools = Json::array();
  for (const ToolDefinition& tool : run_eval_tools()) tools.push_back(tool_listing(tool));
  return Json{{"tools", tools}};
}

McpHttpReply json_reply(Json body, int status = 200) { return McpHttpReply{status, std::move(body), {}, {}}; }

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26"};
  return versions;
}

RunEvalHandler::RunEvalHandler(std::vector<std::string> devices, ToolCallSettings settings, bool served_only)
    : leases_(std::move(devices)),
      sessions_(kSessionIdleLimit, kMaxSessions),
      settings_(settings),
      served_only_(served_only) {
  // Path confinement follows served_only, whatever the passed settings said.
  settings_.confine_paths = served_only;
}

McpHttpReply RunEvalHandler::on_message(const McpHttpRequest& request) {
  const Json& message = request.message;
  const MessageKind kind = message_kind(message);
  // These defaults let any message, even an invalid one, reach the checks below; those that are
  // not requests end with 202.
  const Json id = message.value("id", Json());
  const std::string method = message.value("method", std::string());

  // initialize is answered before the session check, so it needs no session id and opens a new
  // session each time.
  if (kind == MessageKind::request && method == "initialize") {
    McpHttpReply reply = json_reply(rpc_result(id, initialize_result(message.value("params", Json()))));
    reply.session_id = sessions_.open();
    return reply;
  }
  // An empty session id skips the check, so a client that sends none still reaches every method.
  if (!request.session_id.empty() && !sessions_.touch(request.session_id)) {
    return json_reply(rpc_error(id, kSessionNotFound, "Session not found"), 404);
  }
  if (kind != MessageKind::request) {
    if (method == "notifications/cancelled") {
      const Json params = message.value("params", Json::object());
      if (params.is_object() && params.contains("requestId")) {
        // The request id is keyed by its JSON dump, the same key call_tool registers, so a string
        // id "1" and a numeric 1 stay distinct.
        sessions_.cancel_call(request.session_id, params["requestId"].dump());
      }
    }
    return McpHttpReply{202, std::nullopt, {}, {}};
  }
  if (method == "ping") return json_reply(rpc_result(id, Json::object()));
  if (method == "tools/list") return json_reply(rpc_result(id, tools_list_result()));
  if (method == "resources/list") return json_reply(rpc_result(id, Json{{"resources", Json::array()}}));
  if (method == "resources/templates/list") {
    return json_reply(rpc_result(id, Json{{"resourceTemplates", Json::array()}}));
  }
  if (method == "prompts/list") return json_reply(rpc_result(id, Json{{"prompts", Json::array()}}));
  if (method == "tools/call") return call_tool(request, id);
  return json_reply(rpc_error(id, kMethodNotFound, "Method not found: " + method));
}

McpHttpReply RunEvalHandler::call_tool(const McpHttpRequest& request, const Json& id) {
  const Json params = request.message.value("params", Json::object());
  const std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                               ? params["name"].get<std::string>()
                               : "";
  const ToolDefinition* tool = find_run_eval_tool(name);
  if (tool == nullptr) return json_reply(rpc_error(id, kInvalidParams, "Unknown tool: " + name));
  const Json arguments = params.is_object() ? params.value("arguments", Json::object()) : Json::object();

  std::filesystem::path workspace;
  try {
    workspace = call_workspace(request);
  } catch (const ValueError& failure) {
    // Workspace problems are answered as a tool error inside a JSON-RPC result rather than as a
    // protocol error.
    return json_reply(rpc_result(id, tool_error_result(failure.what())));
  }
  const std::string call_key = id.dump();
  std::shared_ptr<CallCancellation> cancellation = sessions_.start_call(request.session_id, call_key);
  if (!cancellation)
    return json_reply(rpc_result(id, tool_error_result("The run-eval MCP server is closing.")));

  // The settings are copied so the work lambda holds its own copy instead of reading settings_
  // from the call's thread.
  const ToolCallSettings settings = settings_;
  auto work = [this, tool, arguments, workspace, settings,
               id](const CallCancellation& cancelled) -> std::optional<Json> {
    std::optional<Json> result = run_tool_call(*tool, arguments, workspace, leases_, settings, cancelled);
    // No tool result means no response, which PendingCall reports as silent.
    if (!result) return std::nullopt;
    return rpc_result(id, std::move(*result));
  };
  auto finish = [this, session = request.session_id, call_key, cancellation] {
    sessions_.finish_call(session, call_key, cancellation);
  };
  McpHttpReply reply;
  // The status stays 200 with no body, and the transport streams the pending call's answer.
  reply.pending = std::make_shared<PendingCall>(cancellation, std::move(work), std::move(finish));
  return reply;
}

std::filesystem::path RunEvalHandler::call_workspace(const McpHttpRequest& request) {
  std::filesystem::path workspace = workspace_from_query(request.workspace_values);
  if (served_only_) {
    const std::lock_guard lock(served_mutex_);
    // In served_only mode only workspaces added through serve_workspace are accepted; any other
    // one raises a ValueError, which call_tool turns into a tool error.
    if (served_.count(workspace) == 0) {
      throw ValueError(
          fmt::format("workspace is not served by this run-eval MCP server: {}", display_path(workspace)));
    }
  }
  return workspace;
}

bool RunEvalHandler::on_session_delete(const std::string& session_id) { return sessions_.close(session_id); }

void RunEvalHandler::serve_workspace(const std::filesystem::path& workspace) {
  const std::lock_guard lock(served_mutex_);
  served_.insert(workspace);
}

void RunEvalHandler::close() {
  // Calls are cancelled before the lease queue closes, and closing the queue wakes every waiter in
  // take with the closed error.
  sessions_.cancel_all(CancelReason::closing);
  leases_.close();
}

}  // namespace opforge
