/*
 * Defines the six run-eval tools as static data and the steps that turn a tools/call into
 * command-line flags. run_eval_tools() builds the table once, and tool_listing() turns an entry
 * into its tools/list form with input and output schemas. checked_arguments() validates the
 * caller's JSON into name/text pairs, and run_command_arguments() emits those pairs as flags in
 * each tool's argument_order. Each ToolDefinition gives a name, description, subcommand, whether
 * it leases a device, its parameters and its flag order.
 */
#include "opforge/mcp/tool_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

// Every parameter starts as an optional text parameter; required() or a later change of type
// adjusts it. The positional fields are name, description, type, required, flag and is_path.
ToolParameter text(std::string name, std::string description, std::string flag, bool is_path = false) {
  return ToolParameter{std::move(name), std::move(description), ParameterType::text,
                       false,           std::move(flag),        is_path};
}

// Takes the parameter by value so that it can wrap a freshly built text() inline.
ToolParameter required(ToolParameter parameter) {
  parameter.required = true;
  return parameter;
}

// Descriptions shared by several tools, so their listings read the same.
const char* kTestFile = "Absolute path to the test entry file.";
const char* kOperatorFile = "Absolute path to the operator implementation file.";
const char* kTestMode = "Optional test mode override. Supported values: standalone, differential.";
const char* kRemote = "Optional remote execution target.";
const char* kRemoteWorkdir = "Optional remote workspace root override.";
const char* kBenchFile = "Absolute path to the benchmark entry file.";

// remote and remote_workdir are not marked as paths, so workspace confinement never applies to
// them.
ToolParameter remote() { return text("remote", kRemote, "--remote"); }
ToolParameter remote_workdir() { return text("remote_workdir", kRemoteWorkdir, "--remote-workdir"); }

// The first four tools lease a device; in each of them operator_file is required, which gives
// prepare() its turn key. profile-report and compare-perf do not lease a device.
std::vector<ToolDefinition> build_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(ToolDefinition{
      "run-test-baseline",
      "Run the baseline operator against a test case and optionally compare an archived differential "
      "result.",
      "run-test-baseline",
      true,
      {required(text("test_file", kTestFile, "--test-file", true)),
       required(text("operator_file", kOperatorFile, "--operator-file", true)),
       text("test_mode", kTestMode, "--test-mode"), remote(), remote_workdir()},
      {"test_file", "operator_file", "test_mode", "remote", "remote_workdir"}});
  // Flags go out in argument_order rather than parameter order: here --ref-result comes before
  // --ref-operator-file, although the listing shows them the other way round.
  tools.push_back(ToolDefinition{
      "run-test-optimize",
      "Run the optimized operator against a test case and compare it with reference evidence.",
      "run-test-optimize",
      true,
      {required(text("test_file", kTestFile, "--test-file", true)),
       required(text("operator_file", "Absolute path to the optimized operator implementation file.",
                     "--operator-file", true)),
       text("ref_operator_file",
            "Absolute path to the reference operator file used to produce comparison output.",
            "--ref-operator-file", true),
       text("ref_result", "Absolute path to an archived reference result used for differential comparison.",
            "--ref-result", true),
       text("test_mode", kTestMode, "--test-mode"), remote(), remote_workdir()},
      {"test_file", "operator_file", "test_mode", "ref_result", "ref_operator_file", "remote",
       "remote_workdir"}});
  tools.push_back(ToolDefinition{
      "run-bench",
      "Run a benchmark workload on the operator and return the generated perf artifact path.",
      "run-bench",
      true,
      {required(text("bench_file", kBenchFile, "--bench-file", true)),
       required(text("operator_file", kOperatorFile, "--operator-file", true)),
       text("bench_mode",
            "Optional benchmark mode override. Supported values: torch-npu-profiler, msprof, perf-counter.",
            "--bench-mode"),
       remote(), remote_workdir()},
      {"bench_file", "operator_file", "bench_mode", "remote", "remote_workdir"}});
  tools.push_back(ToolDefinition{
      "profile-bench",
      "Run a benchmark profile collection and return the generated profile directory.",
      "profile-bench",
      true,
      {required(text("bench_file", kBenchFile, "--bench-file", true)),
       required(text("operator_file", kOperatorFile, "--operator-file", true)),
       text("case_id", "Optional benchmark case id to profile.", "--case-id"),
       text("kernel_name", "Optional kernel name filter for profiling.", "--kernel-name"),
       text("target_op", "Optional operator name to highlight in the generated profile summary.",
            "--target-op"),
       remote(), remote_workdir()},
      {"bench_file", "operator_file", "case_id", "kernel_name", "target_op", "remote", "remote_workdir"}});
  // Built as text and then retyped, so the schema says integer and value_text() demands a JSON
  // integer.
  ToolParameter top = text("top", "Optional number of top items to include in the summary.", "--top");
  top.type = ParameterType::integer;
  tools.push_back(
      ToolDefinition{"profile-report",
                     "Summarize an existing profile directory without running a new benchmark.",
                     "profile-report",
                     false,
                     {required(text("profile_dir", "Absolute path to an existing profile output directory.",
                                    "--profile-dir", true)),
                      text("target_op", "Optional operator name filter for the summary.", "--target-op"),
                      text("format", "Optional report format override.", "--format"), top},
                     {"profile_dir", "target_op", "format", "top"}});
  ToolParameter skip_error =
      text("skip_error",
           "Skip parse errors encountered while reading perf artifacts and continue comparing valid entries.",
           "--skip-error");
  // A boolean is sent as its flag alone and only when true; false sends nothing.
  skip_error.type = ParameterType::boolean;
  tools.push_back(ToolDefinition{
      "compare-perf",
      "Compare two existing perf artifacts and report latency regressions or improvements.",
      "compare-perf",
      false,
      {required(text("baseline", "Absolute path to the baseline perf artifact.", "--baseline", true)),
       required(text("compare", "Absolute path to the candidate perf artifact.", "--compare", true)),
       skip_error,
       text("metric_source",
            "Metric source selection for the comparison view. Supported values: auto, kernel, total-op, all.",
            "--metric-source")},
      {"baseline", "compare", "skip_error", "metric_source"}});
  return tools;
}

// The text type falls through to "string", its JSON Schema name.
const char* type_name(ParameterType type) {
  switch (type) {
    case ParameterType::integer: return "integer";
    case ParameterType::boolean: return "boolean";
    case ParameterType::text: break;
  }
  return "string";
}

// Shared by every tool. Only return_code, stdout and stderr are required, because the marker keys
// appear only when found and error only for a non-zero exit status.
Json output_schema() {
  Json properties = Json::object();
  properties["return_code"] = Json{{"type", "integer"}};
  for (const char* key :
       {"stdout", "stderr", "perf_path", "archived_result", "profile_dir", "remote_workspace", "error"}) {
    properties[key] = Json{{"type", "string"}};
  }
  return Json{{"type", "object"},
              {"properties", properties},
              {"required", Json::array({"return_code", "stdout", "stderr"})}};
}

// Turns a value into the exact text of its command-line argument after checking its JSON type; for
// example, top 5 gives "5" and skip_error true gives "true".
std::string value_text(const ToolParameter& parameter, const Json& value) {
  switch (parameter.type) {
    case ParameterType::integer:
      // A float such as 5.0 is no integer to the schema either.
      if (!value.is_number_integer()) throw ValueError(fmt::format("{} must be an integer", parameter.name));
      return value.dump();
    case ParameterType::boolean:
      if (!value.is_boolean()) throw ValueError(fmt::format("{} must be a boolean", parameter.name));
      return value.get<bool>() ? "true" : "false";
    case ParameterType::text: break;
  }
  if (!value.is_string()) throw ValueError(fmt::format("{} must be a string", parameter.name));
  std::string text = value.get<std::string>();
  // A NUL byte cannot be passed inside an exec argument, because arguments are NUL-terminated
  // strings.
  if (text.find('\0') != std::string::npos) {
    throw ValueError(fmt::format("{} must not contain a NUL byte", parameter.name));
  }
  return text;
}

}  // namespace

const std::vector<ToolDefinition>& run_eval_tools() {
  // Built on first use; initialisation of a function-local static is thread-safe.
  static const std::vector<ToolDefinition> tools = build_tools();
  return tools;
}

const ToolDefinition* find_run_eval_tool(const std::string& name) {
  const auto& tools = run_eval_tools();
  const auto found =
      std::find_if(tools.begin(), tools.end(), [&](const ToolDefinition& tool) { return tool.name == name; });
  // Null for an unknown tool name.
  return found == tools.end() ? nullptr : &*found;
}

Json tool_listing(const ToolDefinition& tool) {
  Json properties = Json::object();
  Json required_names = Json::array();
  for (const ToolParameter& parameter : tool.parameters) {
    Json schema{{"type", type_name(parameter.type)}, {"description", parameter.description}};
    // Booleans list a default of false, which matches the flag being left out.
    if (parameter.type == ParameterType::boolean) schema["default"] = false;
    properties[parameter.name] = schema;
    if (parameter.required) required_names.push_back(parameter.name);
  }
  return Json{{"name", tool.name},
              {"description", tool.description},
              {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", required_names}}},
              {"outputSchema", output_schema()}};
}

std::vector<std::pair<std::string, std::string>> checked_arguments(const ToolDefinition& tool,
                                                                   const Json& arguments) {
  // Null arguments count as none given, so only the required check below can fail.
  if (!arguments.is_null() && !arguments.is_object()) throw ValueError("arguments must be an object");
  std::vector<std::pair<std::string, std::string>> values;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      // Named once more: clang before 16 cannot capture a structured binding.
      const std::string& wanted = name;
      const auto parameter = std::find_if(tool.parameters.begin(), tool.parameters.end(),
                                          [&](const ToolParameter& known) { return known.name == wanted; });
      if (parameter == tool.parameters.end()) {
        throw ValueError(fmt::format("unexpected argument for {}: {}", tool.name, name));
      }
      // A null value is dropped as though it were absent, so for a required parameter it still
      // fails the check below.
      if (!value.is_null()) values.emplace_back(name, value_text(*parameter, value));
    }
  }
  // For example, run-bench given only bench_file fails with "missing required argument for
  // run-bench: operator_file".
  for (const ToolParameter& parameter : tool.parameters) {
    const bool given = std::any_of(values.begin(), values.end(),
                                   [&](const auto& entry) { return entry.first == parameter.name; });
    if (parameter.required && !given) {
      throw ValueError(fmt::format("missing required argument for {}: {}", tool.name, parameter.name));
    }
  }
  return values;
}

std::vector<std::string> run_command_arguments(
    const ToolDefinition& tool, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> argv;
  // Names with no value are skipped. In this table each argument_order lists exactly its tool's
  // parameters, so every checked value is emitted.
  for (const std::string& name : tool.argument_order) {
    const auto value =
        std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == name; });
    if (value == values.end()) continue;
    const auto parameter = std::find_if(tool.parameters.begin(), tool.parameters.end(),
                                        [&](const ToolParameter& known) { return known.name == name; });
    if (parameter->type == ParameterType::boolean) {
      // For example, compare-perf with baseline a, compare b and skip_error true gives --baseline
      // a --compare b --skip-error.
      if (value->second == "true") argv.push_back(parameter->flag);
      continue;
    }
    // The flag and its value are separate argv entries, so a value holding spaces stays one
    // argument.
    argv.push_back(parameter->flag);
    argv.push_back(value->second);
  }
  return argv;
}

}  // namespace opforge
