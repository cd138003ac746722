#pragma once
// Staging of agent hooks into a workspace, shared by the backends that guard
// reads and record tool use (Codex, OpenCode): the options, the record of what
// was created, the read policy the hook scripts obey, and the clean-up.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/staging/undo_guard.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct HookStageOptions {
  bool trace_enabled = false;  // --log-tools with a trace path
  bool guard_enabled = false;  // --enable-agent-hooks
  std::optional<fs::path> trace_path;
  // Present whenever trace_path is.
  std::optional<std::string> run_id;
};

// The options staging works with: absent options mean the read guard alone.
HookStageOptions effective_hook_options(const std::optional<HookStageOptions>& options);

// What staging created in the workspace, in creation order; empty when
// nothing was staged.
struct HookStageState {
  std::vector<fs::path> created_paths;
};

// Removes the created paths in reverse order: links and files are deleted,
// directories removed with their contents, paths already gone skipped. A
// failure becomes the warning "Failed to clean up staged agent hook path
// {path}: {error}" and the walk goes on.
std::vector<std::string> cleanup_hook_stage(const HookStageState& state);

// "No backend-specific hooks staged." or "Staged agent hooks: a, b".
std::vector<std::string> describe_prepare(const HookStageState& state);
// "No backend-specific hooks to clean up." or "Cleaning up staged agent hooks: a, b".
std::vector<std::string> describe_cleanup(const HookStageState& state);

// The read policy (policy.json) of the hook scripts. `workspace` must already
// be link-resolved; `skills_folder` is the agent folder (".codex",
// ".opencode") whose staged skill scripts must not be read.
Json build_read_policy(const fs::path& workspace, const HookStageOptions& options,
                       const std::vector<fs::path>& extra_read_roots,
                       const std::string& skills_folder, const std::string& deny_message);

// True when something (also a dangling symbolic link) is at `path`.
bool path_present(const fs::path& path);

// Copies a template file with its permission bits and timestamps.
void copy_template_file(const fs::path& source, const fs::path& target);

// Runs cleanup_hook_stage when it goes out of scope.
using HookStageGuard = UndoGuard<HookStageState, cleanup_hook_stage>;

}  // namespace opforge
