#pragma once
// One tools/call from the workspace on: the arguments checked, the operator's
// turn and a device taken for a leasing tool, the run-command child run, and
// its result. Bad input comes back as a tool error, never as an exception.
#include <filesystem>
#include <optional>

#include "opforge/core/json_text.hpp"
#include "opforge/mcp/call_cancellation.hpp"
#include "opforge/mcp/lease_queue.hpp"
#include "opforge/mcp/tool_table.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

struct ToolCallSettings {
  // Backstop for one child; the harness limits of the skill sit inside it.
  Seconds time_limit;
  // Path parameters must resolve inside the workspace (managed servers).
  bool confine_paths = false;
  // The run-command script; empty: the run-eval skill's in the bundle.
  std::filesystem::path script;
};

// The CallToolResult, or absent when the call was cancelled before it ended.
std::optional<Json> run_tool_call(const ToolDefinition& tool, const Json& arguments,
                                  const std::filesystem::path& workspace, LeaseQueue& leases,
                                  const ToolCallSettings& settings, const CallCancellation& cancellation);

}  // namespace opforge
