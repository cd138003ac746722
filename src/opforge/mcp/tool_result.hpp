#pragma once
// What a tool call answers: the result object of a finished run-command child
// and the MCP CallToolResult wrapped around it.
#include <string>

#include "opforge/core/json_text.hpp"
#include "opforge/mcp/tool_child_run.hpp"

namespace opforge {

// return_code, stdout, stderr, the markers found, and `error` for a non-zero
// exit status.
Json tool_result_object(const std::string& subcommand, const ToolChildRun& run);

// content: one text item with the compact JSON; structuredContent: the object.
Json call_tool_result(const Json& object);

// A tool error: the message as text and isError set.
Json tool_error_result(const std::string& message);

}  // namespace opforge
