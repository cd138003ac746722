#pragma once
// The options of the agent-driven workspace commands (gen-test, gen-bench,
// gen-eval, convert and their batches) from the parsed arguments. Options a
// command does not offer read as false, absent, or (for stream_output) true.
#include "opforge/commands/parsed_args.hpp"
#include "opforge/generation/generation_workflow.hpp"

namespace opforge {

GenerationOptions generation_options_from_args(const ParsedArgs& args);

}  // namespace opforge
