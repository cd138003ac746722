/*
 * Runs an agent that writes report.md for one optimize workspace, in two forms: the report
 * command, which reports to output sinks and returns an exit code, and a batch form that returns a
 * success flag and message. Both first build the hardware text and the full agent request, check
 * the agent name by constructing and discarding a runner, take the identity of report.md before
 * the run and, after a successful run, judge the result by whether the file was written since. The
 * prompt is the generic base prompt for the request, then the user's extra instructions, then the
 * report-specific instructions.
 */
#include "opforge/results/report.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/file_identity.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/generation/prompts.hpp"
#include "opforge/launch/staged_agent_run.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/skill_staging.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {
namespace {

// Looked up directly inside the workspace directory.
constexpr const char* kReportFile = "report.md";
// Failure details of a batch report line stay short.
constexpr std::size_t kBatchDetailLimit = 120;

}  // namespace

// Facts appear in the fixed order chip, CANN, driver, and lines are joined without a trailing
// newline. With only driver_version "d" the text is "- driver_version: d"; with every fact empty
// it is empty and the prompt gets no hardware block.
std::string build_hardware_info_text(const HardwareInfo& info) {
  std::string text;
  const std::pair<const char*, const std::string*> facts[] = {
      {"chip_name", &info.chip_name}, {"cann_version", &info.cann_version}, {"driver_version", &info.driver_version}};
  for (const auto& [name, value] : facts) {
    if (value->empty()) continue;
    if (!text.empty()) text += '\n';
    text += fmt::format("- {}: {}", name, *value);
  }
  return text;
}

std::string build_hardware_info_text() { return build_hardware_info_text(machine_hardware_info()); }

std::string append_report_instructions(const std::string& prompt, const fs::path& workspace,
                                       const std::string& hardware_text) {
  // The instructions follow an empty line; the hardware block opens with one more.
  std::string text = prompt + "\n\n";
  // The block ends with a single newline, so the working-directory sentence follows it with no
  // blank line between.
  if (!hardware_text.empty()) text += "\nHardware environment information:\n" + hardware_text + "\n";
  text += fmt::format(
      "Your working directory is the operator workspace:\n\n  {}\n\n"
      "Read the local skill `triton-npu-report` from the workspace skills directory as the primary workflow "
      "contract. Follow its steps to read the workspace artifacts (opt-note.md, opt-round-*/summary.md, operator "
      "source, round-state.json, etc.) and generate report.md in this directory.\n\n"
      "The report must be in Chinese and follow the template in the skill's references/report-format.md.",
      display_path(workspace));
  return text;
}

AgentRequest build_report_request(const fs::path& workspace, const ReportRequestOptions& options,
                                  const std::string& hardware_text) {
  // The staged skill names and sources are copied onto the request before the prompt is built.
  const StagedSkills staged = resolve_staged_skills(CommandKind::REPORT);
  AgentRequest request;
  request.command_kind = CommandKind::REPORT;
  request.input_path = workspace;
  request.workdir = workspace;
  request.interact = options.interactive;
  request.verbose = options.verbose;
  request.stream_output = options.stream_output;
  request.agent_name = options.agent_name;
  request.staged_skill_names = staged.names;
  request.staged_skill_sources = staged.sources;
  // Each built request gets a fresh run id, so every report run is traced separately.
  request.run_id = new_trace_run_id("report");
  // The base prompt is built from the request as filled in so far, which is why every field is set
  // before this and the prompt is assigned last.
  const std::string base = append_additional_user_instructions(build_prompt(request), options.user_prompt);
  request.prompt = append_report_instructions(base, workspace, hardware_text);
  return request;
}

int run_report(const fs::path& workspace, const ReportRequestOptions& options, OutputSink& out, OutputSink& err) {
  // The request, and with it the hardware text, is built before the agent name is checked.
  const AgentRequest request = build_report_request(workspace, options, build_hardware_info_text());
  try {
    (void)create_runner(options.agent_name);
  } catch (const ValueError& failure) {
    err.write(fmt::format("[report] invalid agent: {}\n", failure.what()));
    return 2;
  }
  const fs::path report_path = workspace / kReportFile;
  // Taken before the run so that an older report.md left in the workspace is not mistaken for a
  // new one.
  const auto before = file_identity(report_path);
  AgentResult result;
  try {
    result = run_staged_agent(request, out, err, [&] {
      err.write(fmt::format("[report] start report generation: workspace={}, agent={}\n", display_path(workspace),
                            options.agent_name));
    });
  } catch (const SpawnError& failure) {
    // Only a missing executable becomes a message and exit code 1; every other spawn error is
    // rethrown to the caller.
    if (failure.error_number() != ENOENT) throw;
    err.write(fmt::format(
        "[report] agent executable not found: {}. Make sure the '{}' CLI is installed and available in PATH.\n",
        spawn_error_text(failure, options.agent_name), options.agent_name));
    return 1;
  }
  // Output is rendered as streamed only for a streaming, non-interactive run.
  render_result(result, request.stream_output && !request.interact, out, err);
  if (result.succeeded()) {
    // A successful agent that did not write report.md only gets a warning; the exit code is still
    // the agent's.
    if (written_since(report_path, before)) {
      err.write(fmt::format("[report] completed: report.md generated at {}\n", display_path(report_path)));
      out.write(fmt::format("Report written to: {}\n", display_path(report_path)));
    } else {
      err.write("[report] warning: agent completed but report.md was not created\n");
    }
  } else {
    err.write(fmt::format("[report] failed: {}\n", agent_failure_detail(request, result)));
  }
  return result.return_code;
}

// Interactive, verbose and user_prompt keep the ReportRequestOptions defaults, so no user
// instructions reach the prompt.
WorkspaceReport generate_workspace_report(const fs::path& workspace, const std::string& agent_name,
                                          bool stream_output, OutputSink& out, OutputSink& err) {
  ReportRequestOptions options;
  options.agent_name = agent_name;
  options.stream_output = stream_output;
  err.write(fmt::format("[report] start: {}\n", workspace.filename().string()));
  try {
    (void)create_runner(agent_name);
  } catch (const ValueError& failure) {
    // An unknown agent becomes a failed outcome instead of an exception, so a batch can carry on.
    return {false, fmt::format("invalid agent: {}", failure.what())};
  }
  const fs::path report_path = workspace / kReportFile;
  const auto before = file_identity(report_path);
  try {
    // Built inside the try so a failure while building the request, such as staging skills, also
    // turns into a failed outcome.
    const AgentRequest request = build_report_request(workspace, options, build_hardware_info_text());
    const AgentResult result = run_staged_agent(request, out, err);
    // The failure detail is capped at kBatchDetailLimit to keep each batch line short.
    if (!result.succeeded()) return {false, agent_failure_detail(request, result, kBatchDetailLimit)};
  } catch (const InterruptedError&) {
    // Interruption is rethrown rather than recorded, so it stops the caller instead of counting as
    // one failed workspace.
    throw;
  } catch (const SpawnError& failure) {
    // Unlike run_report, a non-ENOENT spawn error is returned as a failure rather than rethrown.
    if (failure.error_number() != ENOENT) return {false, failure.what()};
    return {false, fmt::format("agent executable not found: {}", spawn_error_text(failure, agent_name))};
  } catch (const std::exception& failure) {
    return {false, failure.what()};
  }
  // Checked only once the agent succeeded; the message texts are what the batch prints per
  // workspace.
  if (!written_since(report_path, before)) return {false, "agent completed but report.md was not created"};
  return {true, "report.md written"};
}

}  // namespace opforge
