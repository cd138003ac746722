/*
 * Puts a run's configuration file at the agent's config path and takes it away again.
 * stage_config_file refuses a leftover backup, creates the folder if needed, renders the text
 * while the user's file is still in place, renames that file aside and writes the run's file. Each
 * step it completes is recorded in StagedConfigFile, so unstage_config_file undoes exactly those
 * steps, both on a failure during staging and at the end of the run.
 */
#include "opforge/agents/staging/staged_config_file.hpp"

#include <fmt/format.h>

#include "opforge/agents/staging/hook_staging.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

StagedConfigFile stage_config_file(const fs::path& config_path, const fs::path& backup_path,
                                   std::string_view label, const RenderStagedConfig& render) {
  StagedConfigFile staged = nothing_staged(config_path);
  // A backup still present means an earlier run never restored the user's file; renaming over it
  // would destroy that only copy.
  if (path_present(backup_path)) {
    throw RuntimeError(fmt::format(
        "A saved copy of the workspace {} from an interrupted run is still present: {}; "
        "move it back to {} (or delete it) before running again",
        label, backup_path.string(), config_path.string()));
  }
  const fs::path folder = config_path.parent_path();
  if (!path_present(folder)) {
    fs::create_directories(folder);
    staged.folder_created = true;
  }
  try {
    const bool user_file = path_present(config_path);
    // Rendering comes before the rename so the render can still read the user's file at its own
    // path; a render failure leaves that file untouched.
    const std::string text = render(user_file ? std::optional<fs::path>(config_path) : std::nullopt);
    if (user_file) {
      fs::rename(config_path, backup_path);
      staged.backup_path = backup_path;
    }
    write_file_atomically(config_path, text);
  } catch (...) {
    // staged holds only the steps done so far (folder, backup); written is still false, so the
    // user's path is not deleted before the backup is renamed back onto it.
    unstage_config_file(staged, label);
    throw;
  }
  staged.written = true;
  return staged;
}

StagedConfigFile nothing_staged(const fs::path& config_path) {
  StagedConfigFile staged;
  staged.config_path = config_path;
  return staged;
}

std::vector<std::string> unstage_config_file(const StagedConfigFile& staged, std::string_view label) {
  std::vector<std::string> warnings;
  std::error_code error;
  // Only a file this run wrote is deleted; with written false the path may hold the user's file or
  // nothing at all.
  if (staged.written && path_present(staged.config_path)) {
    fs::remove(staged.config_path, error);
    if (error) {
      warnings.push_back(fmt::format("Failed to remove the staged {} {}: {}", label, staged.config_path.string(),
                                     error.message()));
    }
  }
  if (staged.backup_path) {
    // rename() replaces whatever the agent may have left at the path.
    fs::rename(*staged.backup_path, staged.config_path, error);
    if (error) {
      warnings.push_back(fmt::format("Failed to restore the workspace {} {} from {}: {}", label,
                                     staged.config_path.string(), staged.backup_path->string(), error.message()));
    }
  } else if (staged.folder_created) {
    const fs::path folder = staged.config_path.parent_path();
    // The created folder is removed only when it is empty, so anything the agent left in it stays.
    if (fs::is_directory(folder, error) && fs::is_empty(folder, error) && !error) {
      fs::remove(folder, error);
      if (error) warnings.push_back(fmt::format("Failed to remove {}: {}", folder.string(), error.message()));
    }
  }
  return warnings;
}

}  // namespace opforge
