#pragma once
// The workspaces of a batch root: one rule for every command that walks a
// batch (status, clean).
#include <filesystem>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// The real subdirectories directly under `root`, sorted. A link is never
// taken, even to a directory: `root/up -> ..` would otherwise hand the root's
// parent, or any other tree, to a command that deletes files.
std::vector<fs::path> batch_subdirectories(const fs::path& root, bool include_hidden);

}  // namespace opforge
