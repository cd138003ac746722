/*
 * Starts the run-eval MCP server in the foreground on --port (0 when absent), first refusing
 * values outside 0 to 65535; stdout is its output sink.
 */
#include "opforge/commands/handlers.hpp"
#include "opforge/commands/parsed_args.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/mcp/foreground_server.hpp"

namespace opforge {

int handle_run_eval_mcp_server(const ParsedArgs& args) {
  const long long port = args.integer("port").value_or(0);
  if (port < 0 || port > 65535) usage_error("--port must be between 0 and 65535");
  return serve_run_eval_mcp_server_forever(static_cast<int>(port), standard_output());
}

}  // namespace opforge
