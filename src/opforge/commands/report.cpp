#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_report(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_report_batch(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
