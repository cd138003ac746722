/*
 * Runs the log-check agent in a workspace and turns the JSON files it writes into Markdown. Before
 * launching, it records the identity of each output file, so afterwards a file the agent did not
 * write is rejected. Each file then goes through UTF-8 repair, parsing with a JSON-repair
 * fallback, validation that only warns, and an atomic write of the rendering. The result file
 * decides the exit code; the pattern file only adds warnings.
 */
#include "opforge/results/log_check.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/file_identity.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/launch/staged_agent_run.hpp"
#include "opforge/results/json_repair.hpp"
#include "opforge/results/log_check_prompt.hpp"
#include "opforge/results/log_check_render.hpp"
#include "opforge/results/log_check_validation.hpp"
#include "opforge/skills/skill_staging.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {
namespace {

// Every diagnostic line starts with this prefix, including each line of the multi-line validation
// report.
constexpr std::string_view kTag = "[optimize-check] ";

void say(OutputSink& err, const std::string& line) { err.write(std::string(kTag) + line + "\n"); }

AgentRequest build_log_check_request(const fs::path& workspace, const LogCheckOptions& options) {
  const StagedSkills staged = resolve_staged_skills(CommandKind::LOG_CHECK);
  AgentRequest request;
  request.command_kind = CommandKind::LOG_CHECK;
  request.input_path = workspace;
  request.workdir = workspace;
  request.verbose = options.verbose;
  request.stream_output = options.stream_output;
  request.agent_name = options.agent_name;
  request.staged_skill_names = staged.names;
  request.staged_skill_sources = staged.sources;
  request.run_id = new_trace_run_id("log-check");
  request.log_tools = options.log_tools;
  // The tool-trace environment is added only when tool logging is on, and it shares the run id
  // made above.
  if (options.log_tools) request.extra_env = build_tool_trace_env(std::nullopt, workspace, request.run_id).env;
  request.prompt = build_log_check_prompt(workspace, log_check_patterns_dir(options.agent_name), options.result_file,
                                          options.pattern_file);
  return request;
}

// One agent file read, repaired when needed, validated and rendered. False
// when the file could not be used (missing, stale, unreadable, not an
// object, beyond repair).
bool render_agent_file(const fs::path& workspace, const std::string& file_name,
                       const std::optional<FileIdentity>& before, const std::string& rendered_name,
                       const std::function<std::vector<std::string>(const Json&)>& validate,
                       const std::function<std::string(const Json&)>& render, OutputSink& err) {
  const fs::path path = workspace / file_name;
  // Compares the file with the identity taken before the run; an absent or untouched file is not
  // the agent's work.
  if (!written_since(path, before)) {
    say(err, fmt::format("warning: {} was not created by agent", file_name));
    return false;
  }
  std::string text;
  try {
    // The text is made valid UTF-8 first, so both the parser and the repair fallback work on valid
    // UTF-8.
    text = repair_utf8(read_text_file(path));
  } catch (const Error& failure) {
    say(err, fmt::format("warning: failed to read {}: {}", file_name, failure.what()));
    return false;
  }
  Json data;
  try {
    data = parse_json(text);
    if (!data.is_object()) {
      say(err, fmt::format("warning: {} is not a JSON object", file_name));
      return false;
    }
  } catch (const ValueError& failure) {
    say(err, fmt::format("warning: {} is invalid JSON: {}", file_name, failure.what()));
    // Repair runs on the same UTF-8-repaired text and may extract an object from fences or prose,
    // then fix commas and quotes.
    std::optional<Json> repaired = repair_json(text);
    if (!repaired) {
      say(err, fmt::format("could not repair {}", file_name));
      return false;
    }
    say(err, fmt::format("repaired {} successfully", file_name));
    data = std::move(*repaired);
  }
  // Validation errors are reported as one block but do not stop rendering; the partial data is
  // rendered as it is.
  const std::vector<std::string> errors = validate(data);
  if (!errors.empty()) {
    std::string lines = fmt::format("{}warning: {} validation errors:\n", kTag, file_name);
    for (const std::string& error : errors) lines += "  - " + error + "\n";
    lines += fmt::format("{}rendering {} from partial JSON (best-effort)\n", kTag, rendered_name);
    err.write(lines);
  }
  // Replaces whatever the agent left under that name, a link included.
  write_file_atomically(workspace / rendered_name, render(data));
  return true;
}

}  // namespace

// Rejects empty names, any slash, absolute paths, "." and "..". For example, "result.json" passes
// while "out/result.json" throws ValueError.
void require_plain_file_name(const std::string& option, const std::string& name) {
  const fs::path path(name);
  if (name.empty() || name.find('/') != std::string::npos || path.is_absolute() || name == "." || name == "..") {
    throw ValueError(fmt::format("{} must be a file name inside the directory: {}", option, name));
  }
}

int run_log_check(const fs::path& workspace_path, const LogCheckOptions& options, OutputSink& out, OutputSink& err) {
  const fs::path workspace = absolute_path(workspace_path);
  // Building a runner only checks the agent name here. An unknown agent exits with 2 before any
  // file identity is read or anything runs.
  try {
    (void)create_runner(options.agent_name);
  } catch (const ValueError& failure) {
    say(err, fmt::format("invalid agent: {}", failure.what()));
    return 2;
  }
  const AgentRequest request = build_log_check_request(workspace, options);
  // What is there now is not the agent's work, however it looks afterwards.
  const auto result_before = file_identity(workspace / options.result_file);
  const auto pattern_before = file_identity(workspace / options.pattern_file);

  AgentResult result;
  try {
    result = run_staged_agent(request, out, err, [&] {
      say(err, fmt::format("start log check: path={}, output={}, agent={}", display_path(workspace),
                           options.result_file, options.agent_name));
    });
  } catch (const SpawnError& failure) {
    // Only a missing executable becomes a message and exit code 1; other spawn failures propagate.
    if (failure.error_number() != ENOENT) throw;
    say(err, fmt::format("agent executable not found: {}. Make sure the '{}' CLI is installed and available in PATH.",
                         spawn_error_text(failure, options.agent_name), options.agent_name));
    return 1;
  }
  if (!result.succeeded()) {
    say(err, fmt::format("log check failed: {}", agent_failure_detail(request, result)));
    // The agent's own exit code is passed on; a failed run that exited with 0 still yields 1.
    return result.return_code != 0 ? result.return_code : 1;
  }

  // The result file is required: a missing, stale or unusable one fails the check with 1, and
  // exceptions thrown here are not caught.
  if (!render_agent_file(workspace, options.result_file, result_before, "log_check_result.md", validate_log_check_json,
                         render_log_check_markdown, err)) {
    say(err, "log check completed but log_check_result.json is missing or invalid");
    return 1;
  }
  // The pattern analysis is a by-product: no problem with it fails the audit.
  try {
    // The return value is ignored and a RuntimeError becomes a warning, so the command still
    // reports success.
    render_agent_file(workspace, options.pattern_file, pattern_before, "pattern_analysis.md",
                      validate_pattern_analysis_json, render_pattern_analysis_markdown, err);
  } catch (const RuntimeError& failure) {
    say(err, fmt::format("warning: {}", failure.what()));
  }
  say(err, fmt::format("log check completed: {}", display_path(workspace / options.result_file)));
  return 0;
}

}  // namespace opforge
