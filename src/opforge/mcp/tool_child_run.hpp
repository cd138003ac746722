#pragma once
// Runs the run-command script for one tool call: output captured within
// bounds, marker lines picked out as they arrive, a time limit that ends the
// process group, and an end as soon as the call is cancelled.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/environment.hpp"
#include "opforge/mcp/call_cancellation.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

// The exit status a call reports when its time limit ended the child, as
// timeout(1) does.
inline constexpr int kToolTimeoutReturnCode = 124;

struct ToolChildRequest {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  EnvironmentMap environment;
  Seconds time_limit;
};

struct ToolChildRun {
  int return_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // Marker prefix ("Perf file: ") -> the trimmed rest of its last line.
  std::map<std::string, std::string> markers;
};

// The stdout line prefixes whose values a tool result reports.
const std::vector<std::string>& tool_output_markers();

// Absent when the call was cancelled (the child is ended first). Raises
// RuntimeError when the interpreter cannot be started.
std::optional<ToolChildRun> run_tool_child(const ToolChildRequest& request,
                                           const CallCancellation& cancellation);

}  // namespace opforge
