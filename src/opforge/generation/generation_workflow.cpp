/*
 * Runs the single-operator harness commands end to end and provides the request builder that
 * convert also uses. run_generation_command checks the -i operand with resolve_command_input and
 * builds the request: output path, staged skills, trace and remote environment, then the prompt.
 * It then refuses an output that is the operator itself, takes the workspace lock, clears the
 * output targets through clear_target, and only then runs the agent. Problems the user can fix
 * come out as UsageError or ParserExit, and a missing agent program becomes a usage error.
 */
#include "opforge/generation/generation_workflow.hpp"

#include <fmt/format.h>
#include <system_error>

#include "opforge/agents/staging/workspace_lock.hpp"
#include "opforge/core/command_table.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "opforge/generation/operator_discovery.hpp"
#include "opforge/generation/prompts.hpp"
#include "opforge/launch/staged_agent_run.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/skill_staging.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {
namespace {

// Deletes an existing output so the agent can write it afresh; refuses a
// directory, and an existing file unless forced.
void clear_target(const fs::path& path, bool force_overwrite, std::vector<std::string>& messages) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling symlink still counts as existing and is
  // removed like a file. The directory test below uses status, so a link to a directory is refused
  // too, and it is refused even with force.
  const fs::file_status status = fs::symlink_status(path, error);
  if (!fs::exists(status)) return;
  if (fs::is_directory(fs::status(path, error))) {
    throw ValueError(
        fmt::format("Output path is a directory: {}. Choose a file path instead.", display_path(path)));
  }
  if (!force_overwrite) {
    throw ValueError(fmt::format("Output file already exists: {}. Use --force-overwrite to replace it.",
                                 display_path(path)));
  }
  // remove returns false without an error when the file has already gone, so only a real error
  // code is fatal.
  if (!fs::remove(path, error) && error) {
    throw RuntimeError(fmt::format("Could not remove {}: {}", display_path(path), error.message()));
  }
  messages.push_back(fmt::format("removed existing output file {}", display_path(path)));
}

}  // namespace

std::string agent_not_found_message(const SpawnError& error, const std::string& agent_name) {
  return fmt::format("Agent executable not found: {}. Make sure the '{}' CLI is installed and available in PATH.",
                     spawn_error_text(error, agent_name), agent_name);
}

std::optional<fs::path> resolve_generation_output_path(CommandKind command_kind, const fs::path& input_path,
                                                       const std::optional<std::string>& explicit_output,
                                                       const std::optional<TestMode>& test_mode) {
  // An explicit output wins for every command kind, including gen-eval, which has no default.
  if (explicit_output) return absolute_path(expand_user(*explicit_output));
  switch (command_kind) {
    case CommandKind::GEN_TEST:
    case CommandKind::GEN_BENCH:
    // E.g. gen-test on /w/relu.py in differential mode gives /w/differential_test_relu.py.
    // gen-eval returns none here because it writes two files, which prepare_generation_targets
    // works out itself.
    case CommandKind::OPTIMIZE: return default_generated_output_path(command_kind, input_path, test_mode);
    default: return std::nullopt;
  }
}

std::vector<std::string> prepare_generation_targets(CommandKind command_kind, const fs::path& input_path,
                                                    const std::optional<fs::path>& output_path,
                                                    const std::optional<TestMode>& test_mode,
                                                    bool force_overwrite) {
  std::vector<std::string> messages;
  // Every command but gen-eval has at most one output path, and having none means nothing to
  // clear.
  if (command_kind != CommandKind::GEN_EVAL) {
    if (output_path) clear_target(*output_path, force_overwrite, messages);
    return messages;
  }
  // gen-eval ignores output_path and clears both default harness paths, e.g. /w/test_relu.py and
  // /w/bench_relu.py for /w/relu.py. If the first is refused, the second is never checked; with
  // force, a refusal on the second comes after the first has already been removed.
  clear_target(default_generated_output_path(CommandKind::GEN_TEST, input_path, test_mode), force_overwrite,
               messages);
  clear_target(default_generated_output_path(CommandKind::GEN_BENCH, input_path, test_mode), force_overwrite,
               messages);
  // The archived run outputs, e.g. /w/relu_result.pt and /w/relu_perf.txt, are touched only under
  // force, and are then removed without question. Without force they are left in place rather than
  // refused.
  if (force_overwrite) {
    const fs::path directory = input_path.parent_path();
    const std::string stem = input_path.stem().string();
    clear_target(directory / (stem + "_result.pt"), true, messages);
    clear_target(directory / (stem + "_perf.txt"), true, messages);
  }
  return messages;
}

AgentRequest build_workspace_agent_request(CommandKind command_kind, const fs::path& input_path,
                                          const fs::path& workdir, const GenerationOptions& options,
                                          const std::optional<fs::path>& output_path,
                                          const std::string& run_id_prefix) {
  // The staged skill names depend on the command kind and the MCP switch, and the same names pick
  // the managed MCP servers below.
  StageOptions stage;
  stage.enable_mcp = options.enable_mcp;
  const StagedSkills staged = resolve_staged_skills(command_kind, stage);

  AgentRequest request;
  request.command_kind = command_kind;
  request.input_path = input_path;
  request.output_path = output_path;
  request.test_mode = options.test_mode;
  request.bench_mode = options.bench_mode;
  request.force_overwrite = options.force_overwrite;
  request.remote = options.remote;
  request.remote_workdir = options.remote_workdir;
  request.interact = options.interact;
  request.verbose = options.verbose;
  request.stream_output = options.stream_output;
  request.agent_name = options.agent_name;
  request.workdir = workdir;
  // The run id must exist before the environment is built, because the tool-trace environment is
  // built from it.
  request.run_id = new_trace_run_id(run_id_prefix);
  if (options.log_tools) request.extra_env = build_tool_trace_env(std::nullopt, workdir, request.run_id).env;
  // Comes after the trace environment because the remote settings are combined with the
  // environment built so far, which this call receives.
  request.extra_env = merge_remote_execution_env(request.extra_env, options.remote, options.remote_workdir);
  request.staged_skill_names = staged.names;
  request.staged_skill_sources = staged.sources;
  request.log_tools = options.log_tools;
  request.mcp_servers = managed_mcp_server_names_for_request(staged.names, options.enable_mcp);
  // Comes last because build_prompt reads the request's command kind, paths, modes and remote
  // settings, which must already be set. The user's --prompt text goes after the built prompt.
  request.prompt = append_additional_user_instructions(build_prompt(request), options.prompt);
  return request;
}

AgentRequest build_generation_request(CommandKind command_kind, const fs::path& input_path,
                                      const fs::path& workdir, const GenerationOptions& options) {
  return build_workspace_agent_request(
      command_kind, input_path, workdir, options,
      resolve_generation_output_path(command_kind, input_path, options.output, options.test_mode), "generate");
}

AgentResult run_generation_request(const AgentRequest& request, OutputSink& out, OutputSink& err) {
  return run_staged_agent(request, out, err);
}

SingleOperatorInput resolve_command_input(const std::string& input_text, const GenerationOptions& options,
                                          const OperatorFileResolver& resolve_operator_file) {
  if (input_text.empty()) usage_error("Input path does not exist: ");  // no absolute form to show
  if (options.output && options.output->empty()) usage_error("Output path must not be empty");
  const fs::path input = resolved_path(expand_user(input_text));
  std::error_code error;
  if (!fs::exists(input, error)) {
    usage_error(fmt::format("Input path does not exist: {}", display_path(input)));
  }
  if (options.agent_name == "openhands" && options.interact) {
    usage_error("OpenHands backend does not support --interact yet.");
  }
  SingleOperatorInput resolved;
  // A ValueError from the resolver, such as no candidate or several candidates in a directory,
  // becomes a UsageError with the same message.
  try {
    resolved = resolve_single_operator_input(input, resolve_operator_file);
  } catch (const ValueError& failure) {
    usage_error(failure.what());
  }
  return resolved;
}

int run_generation_command(CommandKind kind, const std::string& input_text,
                           const GenerationOptions& options) {
  // Every harness command picks a directory's operator with the gen-eval rule, so earlier test_,
  // bench_ and opt_ files are never taken as the operator.
  const SingleOperatorInput resolved = resolve_command_input(
      input_text, options, [](const fs::path& workspace) { return resolve_batch_gen_eval_operator_file(workspace); });

  const AgentRequest request =
      build_generation_request(kind, resolved.operator_file, resolved.workspace, options);
  if (request.output_path && same_file(*request.output_path, resolved.operator_file)) {
    // Clearing the way for the output would delete the operator itself.
    usage_error(fmt::format("Output path must differ from the input operator file: {}",
                            display_path(resolved.operator_file)));
  }
  // Held until the staged files are gone again; taken before the first change.
  const WorkspaceLock lock(resolved.workspace);
  std::vector<std::string> messages;
  // A refused target exits with status 2 and the ValueError's message. Removed files are reported
  // only in verbose mode.
  try {
    messages = prepare_generation_targets(kind, resolved.operator_file, request.output_path,
                                          request.test_mode, options.force_overwrite);
  } catch (const ValueError& conflict) {
    parser_exit(2, conflict.what());
  }
  if (options.verbose) emit_verbose_lines(standard_error(), "files", messages);

  AgentResult result;
  try {
    result = run_generation_request(request);
  } catch (const SpawnError& failure) {
    // Only a missing executable (ENOENT) becomes a usage error, and every other spawn failure
    // propagates unchanged.
    if (failure.error_number() != ENOENT) throw;
    usage_error(agent_not_found_message(failure, options.agent_name));
  }
  // Output counts as streamed only when the run was not interactive. The agent's return code
  // becomes the command's exit status.
  render_result(result, request.stream_output && !request.interact);
  return result.return_code;
}

}  // namespace opforge
