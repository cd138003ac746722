#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_trace_analyze(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
