/*
 * Starts the run-eval server, prints its endpoint and a sample workspace URL, then sleeps in
 * hour-long interruptible steps; an interrupt is cleared before the server is closed.
 */
#include "opforge/mcp/foreground_server.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/mcp/run_eval_server.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {

int serve_run_eval_mcp_server_forever(int port, OutputSink& out) {
  const std::unique_ptr<RunningHttpMcpServer> server = RunningHttpMcpServer::start(port);
  out.write(fmt::format("Run-eval MCP server listening at {}\n", server->endpoint()));
  out.write(fmt::format("Workspace URL template: {}\n", build_mcp_url(server->port(), "/abs/workspace")));
  out.flush();
  try {
    while (true) sleep_interruptibly(3600);
  } catch (const InterruptedError&) {
    clear_interrupt();
  }
  server->close();
  return 0;
}

}  // namespace opforge
