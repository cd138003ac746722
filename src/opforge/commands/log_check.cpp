#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_log_check(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_log_check_batch(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
