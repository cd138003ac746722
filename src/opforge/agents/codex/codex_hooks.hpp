#pragma once
// Staging the Codex hook scripts (read guard, tool trace) and their policy
// into a workspace for one run.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/staging/hook_staging.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kCodexDenyMessage =
    "This read is blocked by opforge workspace policy. Stay within the current workspace and do "
    "not inspect protected files (staged skill implementation files under .codex/skills/*/scripts/ "
    "or opforge-logs/ output). Use the skill instructions and documented command interface "
    "instead.";

inline constexpr const char* kCodexGuardScript = "pretooluse_guard.py";
inline constexpr const char* kCodexTraceScript = "tool_trace_hook.py";

// <workspace>/.codex/opforge-hooks, where the scripts and policy.json go.
fs::path codex_hook_dir(const fs::path& workdir);
// <workspace>/.codex/hooks.json
fs::path codex_hooks_config_path(const fs::path& workdir);

// The policy.json content for a workspace (already link-resolved).
Json build_codex_read_policy(const fs::path& workspace, const HookStageOptions& options,
                             const std::vector<fs::path>& extra_read_roots);

// Stages hooks.json, the two scripts and policy.json from <hooks_root>/codex.
// Absent options mean guard only; with neither trace nor guard nothing is
// staged. Refuses to overwrite an existing .codex/hooks.json or
// .codex/opforge-hooks; on any later failure removes what it created before
// the error propagates. With tracing on it appends the "trace_setup" event.
HookStageState prepare_codex_hooks(const fs::path& hooks_root, const fs::path& workdir,
                                   const std::optional<HookStageOptions>& options,
                                   const std::vector<fs::path>& extra_read_roots);

}  // namespace opforge
