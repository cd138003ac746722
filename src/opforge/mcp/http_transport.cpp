/*
 * Serves MCP JSON-RPC over HTTP at one endpoint path on the loopback address and hands parsed
 * messages to an McpMessageHandler. start() installs a pre-routing check that rejects other paths
 * and non-loopback Host or Origin headers, answers GET, PUT, PATCH and OPTIONS with 405, maps
 * DELETE to session removal and POST to on_message. It then binds, raises the listen backlog and
 * runs the library's listen loop on its own thread. A promise set by that thread tells start() and
 * stop() whether the loop has ended and how; start() returns once the server reports running, and
 * stop() detaches the thread if the loop outlives the limit.
 */
#include "opforge/mcp/http_transport.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/mcp/http_library.hpp"
#include "opforge/mcp/json_rpc.hpp"
#include "opforge/mcp/worker_pool.hpp"

namespace opforge {
namespace {

constexpr int kListenBacklog = 2048;
constexpr const char* kStartFailed = "Managed run-eval MCP server failed to start.";
// start() polls every kStartPoll for up to kStartLimit, then allows one last kLastStartWait.
constexpr std::chrono::seconds kStartLimit{5};
constexpr std::chrono::milliseconds kStartPoll{10};
constexpr std::chrono::milliseconds kLastStartWait{100};

// Each byte goes through unsigned char so bytes above 127 reach tolower as valid values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "host[:port]" naming this machine's loopback interface; `port`, when given,
// must be the one named (a missing one means 80).
bool loopback_authority(std::string_view authority, std::optional<int> port) {
  // "[::1]:8080" splits into host "[::1]" and port "8080". An unbracketed "::1" splits at its last
  // colon into "::" and "1", so it is refused.
  std::string_view host = authority;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port_text = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port_text.empty() && port_text.front() != ':') return false;
    if (!port_text.empty()) port_text.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  const std::string name = lower(host);
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  // At most five digits keeps stoi within range; an empty port text passes, so "localhost:" is
  // treated as port 80.
  if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port_text.size() > 5) {
    return false;
  }
  if (!port) return true;
  const int named = port_text.empty() ? 80 : std::stoi(std::string(port_text));
  return named == *port;
}

// The scheme is compared case-insensitively; an Origin of "null" or any other scheme is refused.
bool loopback_origin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (lower(origin.substr(0, scheme.size())) == scheme) {
      return loopback_authority(origin.substr(scheme.size()), std::nullopt);
    }
  }
  return false;
}

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(compact_json(body), "application/json");
}

void send_status(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain");
}

// "Application/JSON; charset=utf-8" becomes "application/json".
std::string media_type(const std::string& content_type) {
  return lower(trim_blanks(std::string_view(content_type).substr(0, content_type.find(';'))));
}

bool accepts(const std::string& accept, std::string_view type) {
  for (std::string_view rest = accept; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (media_type(std::string(item)) == type) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// svr_sock_ is protected: reaching it is how the backlog gets raised on the
// socket the library reserved.
class McpHttpTransport::Server : public httplib::Server {
 public:
  // Called after binding and before the listen loop starts, so the larger backlog is in force
  // before any connection is accepted.
  void raise_backlog() {
    if (::listen(svr_sock_, kListenBacklog) != 0) throw RuntimeError("listen() refused the backlog");
  }
};

McpHttpTransport::McpHttpTransport(McpMessageHandler& handler, McpHttpSettings settings)
    : handler_(handler), settings_(settings), server_(std::make_unique<Server>()) {}

// Gives the thread five seconds to end; on a timeout stop() has already detached it and thrown.
McpHttpTransport::~McpHttpTransport() {
  if (thread_.joinable()) {
    try {
      stop(std::chrono::milliseconds(5000));
    } catch (const std::exception&) {
      // stop() already let the thread go; there is nobody left to tell.
    }
  }
}

void McpHttpTransport::start(int port) {
  Server& server = *server_;
  const std::size_t max_workers = settings_.max_workers;
  // The library asks for the queue when listening starts; the pool is capped at max_workers.
  server.new_task_queue = [max_workers] { return new GrowingWorkerPool(max_workers); };
  server.set_payload_max_length(settings_.max_body_bytes);
  server.set_tcp_nodelay(true);

  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Every request passes through here first; Unhandled lets routing go on to the method handlers
    // below.
    if (request.path != kMcpEndpointPath) {
      send_status(response, 404, "Not Found");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A web page may reach a loopback port; its Origin, or a Host that DNS
    // rebinding put in front of our address, gives it away.
    if (!loopback_authority(request.get_header_value("Host"), port_) ||
        (request.has_header("Origin") && !loopback_origin(request.get_header_value("Origin")))) {
      send_status(response, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto method_not_allowed = [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Allow", "POST, DELETE");
    send_status(response, 405, "Method Not Allowed");
  };
  // Only POST and DELETE have real handlers on the endpoint.
  server.Get(kMcpEndpointPath, method_not_allowed);
  server.Put(kMcpEndpointPath, method_not_allowed);
  server.Patch(kMcpEndpointPath, method_not_allowed);
  server.Options(kMcpEndpointPath, method_not_allowed);

  server.Delete(kMcpEndpointPath, [this](const httplib::Request& request, httplib::Response& response) {
    const std::string session = request.get_header_value(kSessionHeader);
    // A missing session header gives 400 and an unknown session 404; otherwise the answer is 200
    // with an empty body.
    if (session.empty()) return send_status(response, 400, "Missing Mcp-Session-Id");
    if (!handler_.on_session_delete(session)) return send_status(response, 404, "Session not found");
    response.status = 200;
  });

  server.Post(kMcpEndpointPath, [this](const httplib::Request& request, httplib::Response& response) {
    // Checked before the body is parsed; parameters such as charset are ignored.
    if (media_type(request.get_header_value("Content-Type")) != "application/json") {
      return send_status(response, 415, "Content-Type must be application/json");
    }
    McpHttpRequest message;
    try {
      message.message = parse_json(request.body);
    } catch (const ValueError& failure) {
      // A body that cannot be parsed has no readable id, so the error carries a null id.
      return send_json(response, 400,
                       rpc_error(Json(), kParseError, std::string("Parse error: ") + failure.what()));
    }
    if (message.message.is_array()) {
      return send_json(response, 400, rpc_error(Json(), kInvalidRequest, "Batch requests are not supported"));
    }
    if (message_kind(message.message) == MessageKind::invalid) {
      // The id is echoed only when the message is an object that has one.
      const Json id = message.message.is_object() ? message.message.value("id", Json()) : Json();
      return send_json(response, 400, rpc_error(id, kInvalidRequest, "Invalid Request"));
    }
    message.session_id = request.get_header_value(kSessionHeader);
    // Every workspace query parameter is kept, in order; repeated ones are not merged.
    const std::size_t count = request.get_param_value_count("workspace");
    for (std::size_t i = 0; i < count; ++i)
      message.workspace_values.push_back(request.get_param_value("workspace", i));
    message.accepts_event_stream = accepts(request.get_header_value("Accept"), "text/event-stream");

    McpHttpReply reply = handler_.on_message(message);
    if (reply.session_id) response.set_header(kSessionHeader, *reply.session_id);
    // An immediate reply is sent as JSON when it has a body, otherwise as a bare status.
    if (!reply.pending) {
      if (reply.body) return send_json(response, reply.status, *reply.body);
      response.status = reply.status;
      return;
    }
    // The answer of a running call: keep-alives until it is there, then the
    // answer alone. A keep-alive that cannot be written means the client went
    // away; the provider then fails, and releasing it cancels the call.
    const bool event_stream = message.accepts_event_stream;
    const auto interval = settings_.keep_alive_interval;
    std::shared_ptr<PendingCall> pending = std::move(reply.pending);
    if (event_stream) response.set_header("Cache-Control", "no-cache");
    response.status = 200;
    // The library calls the provider repeatedly. Each call waits up to the interval: while running
    // it writes a keep-alive and returns the write's result, so a failed write ends the response.
    // An answer is written and ends it, and silent ends it with no body.
    response.set_chunked_content_provider(
        event_stream ? "text/event-stream" : "application/json",
        [pending, event_stream, interval](std::size_t /*offset*/, httplib::DataSink& sink) {
          Json answer;
          switch (pending->wait_for(interval, answer)) {
            case PendingCall::State::running: {
              // JSON readers skip leading white space; event readers skip comments.
              const std::string_view keep_alive = event_stream ? ": keep-alive\n\n" : "\n";
              return sink.write(keep_alive.data(), keep_alive.size());
            }
            case PendingCall::State::answered: {
              std::string text = compact_json(answer);
              if (event_stream) text = "event: message\ndata: " + text + "\n\n";
              if (!sink.write(text.data(), text.size())) return false;
              break;
            }
            case PendingCall::State::silent: break;
          }
          sink.done();
          return true;
        },
        [pending](bool /*success*/) { pending->cancel(); });
  });

  // With port 0 the library picks a free port and port_ records it; a failed bind leaves -1 and
  // errno from the failed call.
  port_ = port == 0 ? server.bind_to_any_port(kLoopbackAddress)
                    : (server.bind_to_port(kLoopbackAddress, port) ? port : -1);
  if (port_ < 0) {
    throw RuntimeError(fmt::format("{} (cannot listen on {}:{}: {})", kStartFailed, kLoopbackAddress, port,
                                   std::strerror(errno)));
  }
  server.raise_backlog();

  std::promise<void> finished;
  finished_ = finished.get_future();
  // The promise is set when the listen loop ends, normally or by a throw; listen_after_bind
  // returning false counts as a failure.
  thread_ = std::thread([this, finished = std::move(finished)]() mutable {
    // Thread names are at most 15 characters.
    ::pthread_setname_np(::pthread_self(), "run-eval-mcp");
    try {
      if (!server_->listen_after_bind()) throw RuntimeError("the HTTP server stopped at once");
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  });

  // Takes the cause from the exception the thread stored; a loop that ended without one reports
  // "unknown cause". It joins the thread before throwing.
  const auto failed_start = [this](const char* message) {
    std::string cause = "unknown cause";
    try {
      finished_.get();
    } catch (const std::exception& failure) {
      cause = failure.what();
    }
    thread_.join();
    throw RuntimeError(fmt::format("{} ({})", message, cause));
  };
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Returns as soon as the library reports running; if the thread ended first, the start failed.
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.is_running()) return;
    if (finished_.wait_for(kStartPoll) == std::future_status::ready) failed_start(kStartFailed);
  }
  // One last short wait catches a loop that ended right at the deadline.
  if (finished_.wait_for(kLastStartWait) == std::future_status::ready) failed_start(kStartFailed);
  if (server.is_running()) return;
  // Still not running: the loop is stopped and the thread joined before the timeout is reported.
  server.stop();
  finished_.wait();
  thread_.join();
  throw RuntimeError("Timed out while starting managed run-eval MCP server.");
}

void McpHttpTransport::stop(std::chrono::milliseconds limit) {
  // Without a running thread this does nothing, so a second call after a join is harmless.
  if (!thread_.joinable()) return;
  server_->stop();
  if (finished_.wait_for(limit) != std::future_status::ready) {
    // The thread still uses the server; it is left to the process's end
    // rather than destroyed under it.
    thread_.detach();
    // The server object is given up so the destructor does not free it while the detached thread
    // may still use it.
    static_cast<void>(server_.release());
    throw RuntimeError("Timed out while stopping managed run-eval MCP server.");
  }
  thread_.join();
}

}  // namespace opforge
