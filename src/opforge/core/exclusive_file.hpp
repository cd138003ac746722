#pragma once
// Creating a file that must be new: never through a link, never over
// something that is already there.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace opforge {

namespace fs = std::filesystem;

// Creates `path` with `content`. False, with nothing written, when anything
// (a link included, even a dangling one) is already at `path`. Raises
// RuntimeError "Failed to write {path}: {reason}" on any other failure,
// leaving no partial file behind.
bool write_new_file(const fs::path& path, std::string_view content, mode_t mode = 0644);

}  // namespace opforge
