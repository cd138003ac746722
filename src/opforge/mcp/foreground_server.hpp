#pragma once
// `run-eval-mcp-server`: the run-eval server in the foreground until the user
// interrupts it. A debugging tool: it serves any workspace a request names.
#include "opforge/core/output_sink.hpp"

namespace opforge {

// Prints the endpoint and a workspace URL template on `out`, serves until
// SIGINT, SIGTERM or SIGHUP, then stops the server. The interruption is the
// normal end: returns 0.
int serve_run_eval_mcp_server_forever(int port, OutputSink& out);

}  // namespace opforge
