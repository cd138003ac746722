#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_run_eval_mcp_server(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
