/*
 * Runs convert by passing --input (empty when absent) and the agent options to the convert
 * workflow.
 */
#include "opforge/commands/agent_options.hpp"
#include "opforge/commands/handlers.hpp"
#include "opforge/generation/convert_workflow.hpp"

namespace opforge {

int handle_convert(const ParsedArgs& args) {
  return run_convert_command(args.text("input").value_or(""), generation_options_from_args(args));
}

}  // namespace opforge
