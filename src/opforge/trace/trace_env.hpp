#pragma once
// The environment variables that tell an agent, its hook scripts and our own
// backends where this run's trace goes.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/environment.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kTracePathVariable = "OPFORGE_OTEL_TRACE_PATH";
inline constexpr const char* kTraceRunIdVariable = "OPFORGE_OTEL_RUN_ID";
inline constexpr const char* kWorkspaceRootVariable = "OPFORGE_WORKSPACE_ROOT";

// A copy of `existing` (or a new map) with the three variables set.
EnvironmentMap build_trace_env(const std::optional<EnvironmentMap>& existing,
                               const fs::path& trace_path, const std::string& run_id,
                               const fs::path& workspace_root);

struct ToolTraceEnv {
  EnvironmentMap env;
  fs::path trace_path;  // <workdir>/opforge-logs/<run id>/tool-traces.jsonl
  std::string run_id;
};

// Uses `run_id` when given, else a new one with `run_id_prefix`.
ToolTraceEnv build_tool_trace_env(const std::optional<EnvironmentMap>& existing,
                                  const fs::path& workdir,
                                  const std::optional<std::string>& run_id,
                                  const std::string& run_id_prefix = "");

}  // namespace opforge
