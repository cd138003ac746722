// report and report-batch: options in, the agent report or the batch of
// state, renderings and reports, the exit status out.
#include <fmt/format.h>

#include <system_error>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/results/report.hpp"
#include "opforge/results/report_batch.hpp"

namespace opforge {

// --input is tested only as a directory: an absent option is taken as empty text, and a path that
// does not exist gets the same "Not a directory" error.
int handle_report(const ParsedArgs& args) {
  const fs::path workspace = absolute_path(expand_user(args.text("input").value_or("")));
  std::error_code error;
  if (!fs::is_directory(workspace, error)) usage_error(fmt::format("Not a directory: {}", display_path(workspace)));
  ReportRequestOptions options;
  options.agent_name = args.text("agent").value_or("codex");
  options.interactive = args.flag("interact");
  options.verbose = args.flag("verbose");
  // stream_output is true when the command does not offer it; an absent --prompt leaves
  // user_prompt absent.
  options.stream_output = args.has("stream_output") ? args.flag("stream_output") : true;
  options.user_prompt = args.text("prompt");
  return run_report(workspace, options);
}

int handle_report_batch(const ParsedArgs& args) {
  // Unlike report, the batch root goes through the shared existing-directory check.
  const fs::path root = existing_input_directory(args);
  ReportBatchOptions options;
  options.agent_name = args.text("agent").value_or("codex");
  options.stream_output = args.has("stream_output") ? args.flag("stream_output") : true;
  // Four report workers are used when the option is absent or not an integer.
  options.report_workers = args.integer("report_workers").value_or(4);
  return run_report_batch(root, options);
}

}  // namespace opforge
