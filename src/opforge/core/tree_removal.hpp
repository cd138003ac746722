#pragma once
// Removes a path the way `rm -rf` does, never following a link: a link or
// file is unlinked, a directory goes with its whole tree. Entries are removed
// relative to their open parent directory, so a directory swapped for a link
// midway cannot lead the removal elsewhere.
#include <filesystem>
#include <functional>

namespace opforge {

namespace fs = std::filesystem;

// False when nothing was at `path`. Entries that vanish meanwhile are
// skipped. `between_entries` runs before each entry (for example to stop on
// an interrupt by throwing). Raises RuntimeError
// "Failed to remove {path}: {reason}" naming `path` itself.
bool remove_path_tree(const fs::path& path, const std::function<void()>& between_entries = {});

}  // namespace opforge
