/*
 * Builds the environment map that tells launched processes where a run's trace goes.
 * build_tool_trace_env first settles the run id, derives the trace file under the work directory
 * from it, and then hands both to build_trace_env.
 */
#include "opforge/trace/trace_env.hpp"

#include "opforge/trace/trace_events.hpp"

namespace opforge {

EnvironmentMap build_trace_env(const std::optional<EnvironmentMap>& existing,
                               const fs::path& trace_path, const std::string& run_id,
                               const fs::path& workspace_root) {
  // Values the caller already set for these three variables are overwritten by the assignments
  // below.
  EnvironmentMap env = existing.value_or(EnvironmentMap{});
  env[kTracePathVariable] = trace_path.string();
  env[kTraceRunIdVariable] = run_id;
  env[kWorkspaceRootVariable] = workspace_root.string();
  return env;
}

ToolTraceEnv build_tool_trace_env(const std::optional<EnvironmentMap>& existing,
                                  const fs::path& workdir,
                                  const std::optional<std::string>& run_id,
                                  const std::string& run_id_prefix) {
  ToolTraceEnv result;
  // An empty run id is treated like no run id and replaced by a fresh one, since the id becomes a
  // directory name on the next line.
  result.run_id = run_id && !run_id->empty() ? *run_id : new_trace_run_id(run_id_prefix);
  result.trace_path = tool_trace_path(workdir / "opforge-logs" / result.run_id);
  result.env = build_trace_env(existing, result.trace_path, result.run_id, workdir);
  return result;
}

}  // namespace opforge
