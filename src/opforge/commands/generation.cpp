#include "opforge/commands/handlers.hpp"
#include "opforge/generation/generation_workflow.hpp"

namespace opforge {

int handle_gen_eval(const ParsedArgs& args) { return run_generation_command(args); }
int handle_gen_test(const ParsedArgs& args) { return run_generation_command(args); }
int handle_gen_bench(const ParsedArgs& args) { return run_generation_command(args); }

}  // namespace opforge
