#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_compare_result(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_compare_perf(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
