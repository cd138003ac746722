#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_gen_eval(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_gen_test(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_gen_bench(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
