/*
 * Copies a command's parsed values into GenerationOptions by dest name; test and bench modes are
 * parsed only when present, so absent ones keep GenerationOptions' defaults.
 */
#include "opforge/commands/agent_options.hpp"

#include "opforge/core/harness_modes.hpp"

namespace opforge {

GenerationOptions generation_options_from_args(const ParsedArgs& args) {
  GenerationOptions options;
  options.interact = args.flag("interact");
  options.verbose = args.flag("verbose");
  // has() tells a command without this option, which streams by default, from one where the flag
  // was left unset.
  options.stream_output = args.has("stream_output") ? args.flag("stream_output") : true;
  options.force_overwrite = args.flag("force_overwrite");
  options.agent_name = args.text("agent").value_or("codex");
  options.remote = args.text("remote");
  options.remote_workdir = args.text("remote_workdir");
  options.output = args.text("output");
  if (const auto mode = args.text("test_mode")) options.test_mode = parse_test_mode(*mode);
  if (const auto mode = args.text("bench_mode")) options.bench_mode = parse_bench_mode(*mode);
  options.prompt = args.text("prompt");
  options.log_tools = args.flag("log_tools");
  options.enable_mcp = args.flag("enable_mcp");
  return options;
}

}  // namespace opforge
