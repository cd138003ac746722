/*
 * Clears a workspace of what optimize sessions left. list_entries scans only its top level for
 * `*_result.pt` files and round directories, sorting each list; reset_optimize_workspace adds the
 * fixed names and the operator's `opt_` copy, puts round directories last, and passes each path to
 * remove_path_tree, checking for an interrupt before each path and during its removal.
 */
#include "opforge/optimize/workspace_reset.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "opforge/core/tree_removal.hpp"
#include "opforge/optimize/baseline.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

struct WorkspaceEntries {
  std::vector<fs::path> result_files;
  std::vector<fs::path> round_dirs;
};

WorkspaceEntries list_entries(const fs::path& workspace) {
  WorkspaceEntries entries;
  std::error_code error;
  // An unreadable workspace or a failed step ends the scan quietly, keeping what was collected so
  // far.
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    // symlink_status reads the entry itself, so a link is classed as a link rather than by its
    // target.
    const fs::file_type type = it->symlink_status(type_error).type();
    if (name.ends_with("_result.pt") && (type == fs::file_type::regular || type == fs::file_type::symlink)) {
      entries.result_files.push_back(it->path());
    } else if (name.starts_with(kRoundDirectoryPrefix) &&
               (type == fs::file_type::directory || type == fs::file_type::symlink)) {
      // A linked round is unlinked below; what it points at stays.
      if (type == fs::file_type::directory || it->is_directory(type_error)) entries.round_dirs.push_back(it->path());
    }
  }
  std::sort(entries.result_files.begin(), entries.result_files.end());
  std::sort(entries.round_dirs.begin(), entries.round_dirs.end());
  return entries;
}

}  // namespace

void reset_optimize_workspace(const fs::path& operator_path, const fs::path& workspace) {
  const WorkspaceEntries entries = list_entries(workspace);
  std::vector<fs::path> targets = entries.result_files;
  for (const char* name : {"opt-note.md", "learned_lessons.md"}) targets.push_back(workspace / name);
  targets.push_back(baseline_dir(workspace));
  targets.push_back(workspace / ".opforge");
  targets.push_back(workspace / "opforge-logs");
  // For operator path `ops/add.py` this is `ops/opt_add.py`.
  targets.push_back(operator_path.parent_path() / ("opt_" + operator_path.stem().string() + ".py"));
  targets.insert(targets.end(), entries.round_dirs.begin(), entries.round_dirs.end());
  for (const auto& target : targets) {
    throw_if_interrupted();
    remove_path_tree(target, [] { throw_if_interrupted(); });
  }
}

}  // namespace opforge
