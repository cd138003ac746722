/*
 * Stages the Codex hooks into a workspace: copies hooks.json and the guard and trace scripts from
 * the template directory, writes policy.json built from the link-resolved workspace, and with
 * tracing appends a trace_setup diagnostic. Each path it creates is recorded in the returned
 * HookStageState, which the caller later hands to cleanup.
 */
#include "opforge/agents/codex/codex_hooks.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/time_text.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {

fs::path codex_hook_dir(const fs::path& workdir) { return workdir / ".codex" / "opforge-hooks"; }

fs::path codex_hooks_config_path(const fs::path& workdir) { return workdir / ".codex" / "hooks.json"; }

Json build_codex_read_policy(const fs::path& workspace, const HookStageOptions& options,
                             const std::vector<fs::path>& extra_read_roots) {
  // The shared policy builder is given the ".codex" directory name and the Codex deny text.
  return build_read_policy(workspace, options, extra_read_roots, ".codex", kCodexDenyMessage);
}

HookStageState prepare_codex_hooks(const fs::path& hooks_root, const fs::path& workdir,
                                   const std::optional<HookStageOptions>& options,
                                   const std::vector<fs::path>& extra_read_roots) {
  const HookStageOptions effective = effective_hook_options(options);
  HookStageState state;
  // The empty state returned here is what callers read as nothing staged.
  if (!effective.trace_enabled && !effective.guard_enabled) return state;

  const fs::path workspace = absolute_path(workdir);
  // The policy is written against the link-resolved workspace, while files are created under the
  // absolute but unresolved path.
  const fs::path policy_workspace = resolved_path(workspace);
  const fs::path template_dir = hooks_root / "codex";
  if (!fs::is_directory(template_dir)) {
    throw RuntimeError(
        fmt::format("Codex hook template directory does not exist: {}", template_dir.string()));
  }
  const fs::path config_path = codex_hooks_config_path(workspace);
  const fs::path hook_dir = codex_hook_dir(workspace);
  // Both refusals come before anything is created, so a refusal leaves the workspace untouched and
  // nothing needs cleanup.
  if (path_present(config_path)) {
    throw RuntimeError(
        fmt::format("Existing Codex hooks config must not be overwritten: {}", config_path.string()));
  }
  if (path_present(hook_dir)) {
    throw RuntimeError(
        fmt::format("Existing Codex hook directory must not be overwritten: {}", hook_dir.string()));
  }

  try {
    // Recorded before they are made, so a half-made copy is removed too;
    // neither path existed a moment ago.
    fs::create_directories(workspace / ".codex");
    state.created_paths.push_back(config_path);
    copy_template_file(template_dir / "hooks.json", config_path);
    state.created_paths.push_back(hook_dir);
    fs::create_directory(hook_dir);
    for (const char* script : {kCodexGuardScript, kCodexTraceScript}) {
      copy_template_file(template_dir / script, hook_dir / script);
    }
    write_file_atomically(hook_dir / "policy.json",
                          dumps_state_file(build_codex_read_policy(policy_workspace, effective,
                                                                   extra_read_roots)));
    // Needs both the flag and a path; a missing run id is written as an empty string.
    if (effective.trace_enabled && effective.trace_path) {
      const std::string run_id = effective.run_id.value_or("");
      Json event = Json::object();
      event["schema_version"] = 1;
      event["type"] = "diagnostic";
      event["phase"] = "instant";
      event["code"] = "trace_setup";
      event["detail"] =
          fmt::format("Codex trace hooks staged: hook_dir={}, run_id={}", hook_dir.string(), run_id);
      event["source"] = "codex_hook";
      event["confidence"] = "high";
      event["run_id"] = run_id;
      event["timestamp"] = utc_timestamp();
      append_trace_event(effective.trace_path, event);
    }
  } catch (...) {
    cleanup_hook_stage(state);
    throw;
  }
  return state;
}

}  // namespace opforge
