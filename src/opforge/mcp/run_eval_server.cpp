/*
 * Builds and runs the run-eval MCP server. start() picks the device pool, builds the handler and
 * the HTTP transport over it, and begins listening. The handler is declared before the transport,
 * so it is built first and destroyed last. close() ends the handler's calls and then stops the
 * transport within kStopLimit. url_for_workspace() registers the resolved workspace with the
 * handler before handing out a URL whose query carries that path percent-encoded.
 */
#include "opforge/mcp/run_eval_server.hpp"

#include <fmt/format.h>

#include <cctype>

#include "opforge/core/paths.hpp"
#include "opforge/eval/harness_skill.hpp"
#include "opforge/eval/npu_devices.hpp"

namespace opforge {
namespace {

// The bound given to transport_.stop(); it is the 5 s most that close() waits.
constexpr std::chrono::milliseconds kStopLimit{5000};

// Keeps unreserved characters and '/' as they are and writes every other byte as %XX in upper-case
// hex. It works byte by byte, so a multi-byte UTF-8 character becomes several escapes; for example
// "a b" becomes "a%20b".
std::string percent_encode_path(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    // Converted to unsigned char first because std::isalnum on a negative char value is undefined,
    // and bytes above 0x7F are negative where char is signed.
    const auto c = static_cast<unsigned char>(byte);
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// The path goes through resolved_path before encoding, so the URL names the same form of the
// workspace that url_for_workspace() registers.
std::string build_mcp_url(int port, const std::filesystem::path& workspace) {
  return fmt::format("http://{}:{}{}?workspace={}", kLoopbackAddress, port, kMcpEndpointPath,
                     percent_encode_path(resolved_path(workspace).string()));
}

std::vector<std::string> run_eval_pool_devices() {
  // Read for its checks: the pool holds each device once, whatever the share.
  configured_batch_workers_per_npu();
  // Falls back to the single device "0" when no list is configured.
  return configured_batch_npu_devices().value_or(std::vector<std::string>{"0"});
}

std::unique_ptr<RunningHttpMcpServer> RunningHttpMcpServer::start(int port, RunEvalServerOptions options) {
  // Devices passed in options bypass the configured pool, and with it the checks
  // run_eval_pool_devices() performs.
  std::vector<std::string> devices = options.devices ? *options.devices : run_eval_pool_devices();
  // Plain new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<RunningHttpMcpServer> server(new RunningHttpMcpServer(std::move(devices), options));
  // If starting throws, the unique_ptr destroys the server, and its destructor runs close().
  server->transport_.start(port);
  return server;
}

// confine_paths is passed as false here; an empty script path makes tool calls use the bundled
// run-command script.
RunningHttpMcpServer::RunningHttpMcpServer(std::vector<std::string> devices,
                                           const RunEvalServerOptions& options)
    : handler_(std::move(devices),
               ToolCallSettings{options.child_time_limit.value_or(harness_call_limit()), false,
                                options.run_command_script.value_or(std::filesystem::path())},
               options.served_only),
      transport_(handler_, McpHttpSettings{.keep_alive_interval = options.keep_alive_interval}) {}

RunningHttpMcpServer::~RunningHttpMcpServer() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; close() callers that care call it first.
  }
}

std::string RunningHttpMcpServer::endpoint() const {
  return fmt::format("http://{}:{}{}", kLoopbackAddress, port(), kMcpEndpointPath);
}

// The handler gets the resolved path so that its served set matches the path build_mcp_url
// encodes.
std::string RunningHttpMcpServer::url_for_workspace(const std::filesystem::path& workspace) {
  handler_.serve_workspace(resolved_path(workspace));
  return build_mcp_url(port(), workspace);
}

void RunningHttpMcpServer::close() {
  // closed_ is set before either step runs, so if one throws, a later close(), including the
  // destructor's, does not retry. The handler goes first so that running calls are ended before
  // the transport is stopped and waited on.
  if (closed_) return;
  closed_ = true;
  handler_.close();
  transport_.stop(kStopLimit);
}

}  // namespace opforge
