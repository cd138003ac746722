/*
 * optimize and optimize-batch only report being unavailable in this build, exiting 1.
 */
#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_optimize(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_optimize_batch(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
