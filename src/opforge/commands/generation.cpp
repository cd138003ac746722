/*
 * gen-eval, gen-test and gen-bench share one path: each passes its command kind, the --input text
 * (empty when absent) and the agent options to the generation workflow, which tells them apart by
 * kind.
 */
#include "opforge/commands/agent_options.hpp"
#include "opforge/commands/handlers.hpp"
#include "opforge/generation/generation_workflow.hpp"

namespace opforge {
namespace {

int run_generation(const ParsedArgs& args) {
  return run_generation_command(args.command_kind(), args.text("input").value_or(""),
                                generation_options_from_args(args));
}

}  // namespace

int handle_gen_eval(const ParsedArgs& args) { return run_generation(args); }
int handle_gen_test(const ParsedArgs& args) { return run_generation(args); }
int handle_gen_bench(const ParsedArgs& args) { return run_generation(args); }

}  // namespace opforge
