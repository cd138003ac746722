/*
 * Lists the directories directly under a batch root, sorted. Dot-named entries are skipped unless
 * asked for, links count by their own type, and a listing error ends the walk early.
 */
#include "opforge/results/batch_discovery.hpp"

#include <algorithm>

namespace opforge {

std::vector<fs::path> batch_subdirectories(const fs::path& root, bool include_hidden) {
  std::vector<fs::path> directories;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!include_hidden && it->path().filename().string().starts_with(".")) continue;
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory) directories.push_back(it->path());
  }
  std::sort(directories.begin(), directories.end());
  return directories;
}

}  // namespace opforge
