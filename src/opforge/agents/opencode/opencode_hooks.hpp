#pragma once
// Staging the OpenCode guard plugin and its read policy into a workspace for
// one run. OpenCode loads every module in .opencode/plugins/ (unless started
// with --pure); the plugin reads .opencode/opforge-hooks/policy.json.
#include <filesystem>
#include <optional>
#include <vector>

#include "opforge/agents/staging/hook_staging.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kOpenCodeDenyMessage =
    "This read is blocked by opforge workspace policy. Stay within the current workspace and do "
    "not inspect protected files (staged skill implementation files under "
    ".opencode/skills/*/scripts/ or opforge-logs/ output). Use the skill instructions and "
    "documented command interface instead.";

inline constexpr const char* kOpenCodePluginName = "opforge-hook-guard.js";

// <workspace>/.opencode/plugins/opforge-hook-guard.js
fs::path opencode_plugin_path(const fs::path& workdir);
// <workspace>/.opencode/opforge-hooks, which holds policy.json.
fs::path opencode_hook_dir(const fs::path& workdir);

// The policy.json content for a workspace (already link-resolved).
Json build_opencode_read_policy(const fs::path& workspace, const HookStageOptions& options,
                                const std::vector<fs::path>& extra_read_roots);

// Copies the plugin from <hooks_root>/opencode and writes the policy. Absent
// options mean guard only; with neither trace nor guard nothing is staged.
// Refuses to overwrite an existing plugin file (also a dangling link) or hook
// directory; on a later failure removes what it created before the error
// propagates. Writes no trace event.
HookStageState prepare_opencode_hooks(const fs::path& hooks_root, const fs::path& workdir,
                                      const std::optional<HookStageOptions>& options,
                                      const std::vector<fs::path>& extra_read_roots);

}  // namespace opforge
