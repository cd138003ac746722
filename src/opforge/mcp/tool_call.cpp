/*
 * Turns one tools/call into a run of the run-command script. prepare() checks the arguments,
 * confines path parameters when asked, derives the operator's turn key and builds the argv.
 * run_tool_call() then takes a device turn for leasing tools, adds that device's affinity
 * environment, runs the child and wraps its result. A cancelled call yields no answer unless the
 * server is closing, and Error exceptions come back as tool error results.
 */
#include "opforge/mcp/tool_call.hpp"

#include <algorithm>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/harness_skill.hpp"
#include "opforge/eval/npu_devices.hpp"
#include "opforge/mcp/tool_result.hpp"
#include "opforge/mcp/tool_workspace.hpp"
#include "opforge/skills/bundle.hpp"

namespace opforge {
namespace {

constexpr const char* kClosingMessage = "The run-eval MCP server is closing.";

// A call given up because the server closes still answers, with a tool error;
// one the client cancelled answers nothing.
std::optional<Json> abandoned(const CallCancellation& cancellation) {
  if (cancellation.reason() == CancelReason::closing) return tool_error_result(kClosingMessage);
  return std::nullopt;
}

struct PreparedCall {
  std::vector<std::string> argv;
  // The resolved operator file of a leasing tool: its turn key.
  std::string operator_key;
};

PreparedCall prepare(const ToolDefinition& tool, const Json& arguments, const fs::path& workspace,
                     const ToolCallSettings& settings) {
  const auto values = checked_arguments(tool, arguments);
  PreparedCall prepared;
  for (const auto& [name, value] : values) {
    // Named once more: clang before 16 cannot capture a structured binding.
    const std::string& wanted = name;
    // Cannot miss: checked_arguments() has already rejected any name that is not one of the tool's
    // parameters.
    const auto parameter = std::find_if(tool.parameters.begin(), tool.parameters.end(),
                                        [&](const ToolParameter& known) { return known.name == wanted; });
    if (settings.confine_paths && parameter->is_path) path_inside_workspace(workspace, name, value);
    if (name == "operator_file") {
      // A relative operator file is taken against the workspace, so naming it relatively or
      // absolutely gives one key; for example "ops/add.py" in /w keys as
      // resolved_path("/w/ops/add.py").
      const fs::path given = expand_user(value);
      prepared.operator_key = resolved_path(given.is_absolute() ? given : workspace / given).string();
    }
  }
  const fs::path script = settings.script.empty() ? run_eval_script("run-command") : settings.script;
  // The script is checked on every call; the error_code overload keeps a stat failure from
  // throwing and treats it as a missing file.
  std::error_code error;
  if (!fs::is_regular_file(script, error)) {
    throw FileNotFoundError("Skill script does not exist: " + display_path(script));
  }
  // The argv is the interpreter, the script, the tool's subcommand, then the flags built from the
  // checked values.
  prepared.argv = {python_interpreter(), script.string(), tool.subcommand};
  for (std::string& argument : run_command_arguments(tool, values))
    prepared.argv.push_back(std::move(argument));
  return prepared;
}

}  // namespace

std::optional<Json> run_tool_call(const ToolDefinition& tool, const Json& arguments,
                                  const fs::path& workspace, LeaseQueue& leases,
                                  const ToolCallSettings& settings, const CallCancellation& cancellation) {
  try {
    const PreparedCall prepared = prepare(tool, arguments, workspace, settings);
    // The child runs in the workspace with the server's current environment and the configured
    // time limit as its backstop.
    ToolChildRequest request{prepared.argv, workspace, current_environment(), settings.time_limit};
    // Only leasing tools wait for a turn keyed by their operator file; an empty turn is treated as
    // an abandoned call.
    std::optional<LeaseQueue::Turn> turn =
        tool.leases_device ? leases.take(prepared.operator_key, cancellation) : std::nullopt;
    if (tool.leases_device) {
      if (!turn) return abandoned(cancellation);
      // Device affinity variables overwrite any inherited variables of the same name.
      for (auto& [name, value] : affinity_env_for_device(turn->device())) request.environment[name] = value;
    }
    const std::optional<ToolChildRun> run = run_tool_child(request, cancellation);
    if (!run) return abandoned(cancellation);
    return call_tool_result(tool_result_object(tool.subcommand, *run));
  } catch (const InterruptedError&) {
    // An interruption reports the closing message rather than its own text.
    return tool_error_result(kClosingMessage);
  } catch (const Error& failure) {
    return tool_error_result(failure.what());
  }
}

}  // namespace opforge
