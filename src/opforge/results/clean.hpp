#pragma once
// Returning operator workspaces to their starting state: everything the other
// commands generate goes, the operator file never does.
#include <filesystem>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

struct CleanupResult {
  const fs::path target;
  const std::vector<fs::path> removed;
  const std::vector<fs::path> missing;
};

// The operator file is known, or the directory holds a generated entry or an
// artifact name.
bool is_cleanable_workspace(const fs::path& directory);

// The input itself when it is cleanable; otherwise its subdirectories whose
// names do not start with ".", sorted, cleanable or not; links are not taken.
std::vector<fs::path> discover_clean_workspaces(const fs::path& root);

// The paths clean_workspace would remove or record as missing, in order: de-
// duplicated by resolved path, never the operator file.
std::vector<fs::path> clean_workspace_targets(const fs::path& workspace, bool deep);

// Removes the targets. Links are unlinked, never followed; a directory goes
// with its whole tree; a target that vanished meanwhile counts as missing.
// Raises RuntimeError naming the path when a removal fails, InterruptedError
// once a signal arrived; what was removed before stays removed.
CleanupResult clean_workspace(const fs::path& workspace, bool deep);
CleanupResult clean_batch_root_artifacts(const fs::path& root);

// The clean command's work: every workspace discover_clean_workspaces finds
// under `root`, then the batch root's own artifacts unless `root` is itself
// the one workspace. False, with nothing touched, when there is no workspace.
bool clean_workspaces_under(const fs::path& root, bool deep);

}  // namespace opforge
