#pragma once
// A run's own configuration file put where the agent reads it (Codex's
// .codex/config.toml, Claude's .claude/mcp.json) and taken away afterwards.
//
// A user's own file there is never lost: it is renamed aside to a backup
// path (the same inode, so content, mode, times and even a symbolic link come
// back unchanged), the run's file is written in its place, and clean-up
// renames the backup back over it. A backup left by an interrupted run
// refuses the next run, so the only copy of the user's file can never be
// overwritten.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// What staging did, for undoing it.
struct StagedConfigFile {
  fs::path config_path;
  std::optional<fs::path> backup_path;  // the user's file, set aside
  bool folder_created = false;          // the file's folder did not exist before
  bool written = false;
};

// The run's text, given the user's file at the config path (absent when
// there is none); called before that file is moved.
using RenderStagedConfig = std::function<std::string(const std::optional<fs::path>& user_file)>;

// Stages the run's file. `label` names it in messages ("Codex config").
// Whatever was done is undone before an error leaves.
StagedConfigFile stage_config_file(const fs::path& config_path, const fs::path& backup_path,
                                   std::string_view label, const RenderStagedConfig& render);

// The state of a run that had nothing to stage at `config_path`.
StagedConfigFile nothing_staged(const fs::path& config_path);

// Deletes the run's file, restores the user's, and removes the folder when
// staging created it and it is empty now. Failures come back as warnings.
std::vector<std::string> unstage_config_file(const StagedConfigFile& staged, std::string_view label);

}  // namespace opforge
