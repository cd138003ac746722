/*
 * Runs the convert command end to end. It resolves the input to one operator file in a workspace
 * and builds an agent request whose output defaults to triton_<stem>.py beside the input. It then
 * locks the workspace, prepares the generation targets and runs the agent through the verification
 * loop. The last agent result is rendered, any verification summary goes to stderr, and the loop's
 * exit code is returned.
 */
#include "opforge/generation/convert_workflow.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "opforge/agents/staging/workspace_lock.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/generation/convert_verification.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "opforge/generation/operator_discovery.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

// An explicit output is user-expanded and made absolute; the default is placed in the input's
// directory, so ops/add.py gives ops/triton_add.py.
fs::path resolve_convert_output_path(const fs::path& input_path, const std::optional<std::string>& explicit_output) {
  if (explicit_output) return absolute_path(expand_user(*explicit_output));
  return input_path.parent_path() / fmt::format("triton_{}.py", input_path.stem().string());
}

AgentRequest build_convert_request(const fs::path& input_path, const fs::path& workdir, const ConvertOptions& options) {
  ConvertOptions convert_options = options;
  // Benchmark mode is cleared, so a convert request never carries one, whatever the options hold.
  convert_options.bench_mode.reset();
  return build_workspace_agent_request(CommandKind::CONVERT, input_path, workdir, convert_options,
                                       resolve_convert_output_path(input_path, options.output), "convert");
}

AgentResult run_convert_request(const AgentRequest& request, OutputSink& out, OutputSink& err) {
  return run_generation_request(request, out, err);
}

int run_convert_command(const std::string& input_text, const ConvertOptions& options) {
  const SingleOperatorInput resolved = resolve_command_input(
      input_text, options, [](const fs::path& workspace) { return resolve_batch_convert_operator_file(workspace); });

  const AgentRequest request = build_convert_request(resolved.operator_file, resolved.workspace, options);
  if (same_file(*request.output_path, resolved.operator_file)) {
    // --force-overwrite would delete the user's source before the agent starts.
    usage_error(fmt::format("Output path must differ from the input operator file: {}",
                            display_path(resolved.operator_file)));
  }
  // The lock is held for the rest of the command, covering preparation, every agent attempt and
  // verification.
  const WorkspaceLock lock(resolved.workspace);
  std::vector<std::string> messages;
  try {
    // Targets are prepared as GEN_TEST targets; a conflict with existing files exits with parser
    // status 2.
    messages = prepare_generation_targets(CommandKind::GEN_TEST, resolved.operator_file, request.output_path,
                                          request.test_mode, options.force_overwrite);
  } catch (const ValueError& conflict) {
    parser_exit(2, conflict.what());
  }
  if (options.verbose) emit_verbose_lines(standard_error(), "files", messages);

  ConvertLoopResult outcome;
  try {
    outcome = run_convert_with_verification(request, [](const AgentRequest& attempt) {
      return run_convert_request(attempt);
    });
  } catch (const SpawnError& failure) {
    // Only a missing agent executable becomes a usage error; other spawn failures propagate.
    if (failure.error_number() != ENOENT) throw;
    usage_error(agent_not_found_message(failure, options.agent_name));
  }
  // Rendered after the loop, so only the last attempt's agent result is shown.
  render_result(outcome.agent_result, request.stream_output && !request.interact);
  if (outcome.summary) standard_error().write(*outcome.summary + "\n");
  return outcome.return_code;
}

}  // namespace opforge
