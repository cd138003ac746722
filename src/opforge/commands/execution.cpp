#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_run_test(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_run_bench(const ParsedArgs& args) { return report_command_unavailable(args); }
int handle_run_simulator(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
