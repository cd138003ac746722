#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_gen_eval_batch(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_convert_batch(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
