#pragma once
// The six run-eval tools as agents see them: names, descriptions, parameter
// schemas, the run-command subcommand each runs and the order in which its
// parameters become arguments.
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

enum class ParameterType { text, integer, boolean };

struct ToolParameter {
  std::string name;
  std::string description;
  ParameterType type = ParameterType::text;
  bool required = false;
  std::string flag;      // "--test-file"
  bool is_path = false;  // must stay inside the workspace when one is enforced
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string subcommand;
  bool leases_device = false;
  std::vector<ToolParameter> parameters;    // in published order
  std::vector<std::string> argument_order;  // parameter names, in argv order
};

const std::vector<ToolDefinition>& run_eval_tools();
const ToolDefinition* find_run_eval_tool(const std::string& name);

// The tools/list entry: name, description, inputSchema, outputSchema.
Json tool_listing(const ToolDefinition& tool);

// The call's arguments checked against the schema: each given parameter with
// its value as text ("5" for top 5; a boolean as "true"/"false"). Null counts
// as not given. Raises ValueError naming the parameter for a missing required
// one, a wrong type, an unknown name or a value holding a NUL byte.
std::vector<std::pair<std::string, std::string>> checked_arguments(const ToolDefinition& tool,
                                                                   const Json& arguments);

// The arguments after the subcommand, in the tool's argument order.
std::vector<std::string> run_command_arguments(
    const ToolDefinition& tool, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace opforge
