#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_verify(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_verify_batch(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
