/*
 * Puts the OpenCode guard plugin and its policy.json into a workspace for one run, and records
 * each path it creates in a HookStageState so that cleanup_hook_stage can undo the staging later.
 * prepare_opencode_hooks checks every precondition before it writes anything: the template
 * directory must exist, and neither target may exist. The two path helpers fix where the plugin
 * and the hook directory live. The policy builder passes the call on to the shared
 * build_read_policy with ".opencode" as the skills folder and OpenCode's deny message.
 */
#include "opforge/agents/opencode/opencode_hooks.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

fs::path opencode_plugin_path(const fs::path& workdir) {
  return workdir / ".opencode" / "plugins" / kOpenCodePluginName;
}

fs::path opencode_hook_dir(const fs::path& workdir) { return workdir / ".opencode" / "opforge-hooks"; }

Json build_opencode_read_policy(const fs::path& workspace, const HookStageOptions& options,
                                const std::vector<fs::path>& extra_read_roots) {
  return build_read_policy(workspace, options, extra_read_roots, ".opencode", kOpenCodeDenyMessage);
}

HookStageState prepare_opencode_hooks(const fs::path& hooks_root, const fs::path& workdir,
                                      const std::optional<HookStageOptions>& options,
                                      const std::vector<fs::path>& extra_read_roots) {
  // A caller that passes nullopt still gets the guard. Staging is skipped only when explicit
  // options turn both trace and guard off, and then the returned state is empty.
  const HookStageOptions effective = effective_hook_options(options);
  HookStageState state;
  if (!effective.trace_enabled && !effective.guard_enabled) return state;

  const fs::path workspace = absolute_path(workdir);
  // The policy gets the link-resolved workspace, while the files go under the unresolved absolute
  // path. Cleanup therefore removes exactly the paths that were created here.
  const fs::path policy_workspace = resolved_path(workspace);
  const fs::path template_dir = hooks_root / "opencode";
  if (!fs::is_directory(template_dir)) {
    throw RuntimeError(
        fmt::format("OpenCode hook template directory does not exist: {}", template_dir.string()));
  }
  const fs::path plugin = opencode_plugin_path(workspace);
  const fs::path hook_dir = opencode_hook_dir(workspace);
  // path_present reads the link status, so a dangling link at the plugin path also counts as
  // present and stops the run before anything is written.
  if (path_present(plugin)) {
    throw RuntimeError(
        fmt::format("Existing OpenCode hook plugin must not be overwritten: {}", plugin.string()));
  }
  if (path_present(hook_dir)) {
    throw RuntimeError(
        fmt::format("Existing OpenCode hook directory must not be overwritten: {}", hook_dir.string()));
  }

  try {
    // Recorded before they are made, so a half-made copy is removed too;
    // neither path existed a moment ago.
    fs::create_directories(plugin.parent_path());
    state.created_paths.push_back(plugin);
    copy_template_file(template_dir / kOpenCodePluginName, plugin);
    state.created_paths.push_back(hook_dir);
    fs::create_directory(hook_dir);
    write_file_atomically(hook_dir / "policy.json",
                          dumps_state_file(build_opencode_read_policy(policy_workspace, effective,
                                                                      extra_read_roots)));
  } catch (...) {
    // Removes whatever was recorded so far, last first, and then rethrows the original error. Any
    // warnings that cleanup_hook_stage returns are dropped here.
    cleanup_hook_stage(state);
    throw;
  }
  return state;
}

}  // namespace opforge
