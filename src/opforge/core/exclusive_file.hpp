#pragma once
// Writing whole files: the bytes through one descriptor, and a file that
// must be new, created never through a link nor over anything there.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "opforge/core/unique_fd.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Writes all of `bytes` to `file`, then closes it: 0, or the errno of the
// first failure. Shared by every writer of whole files.
int write_and_close(UniqueFd file, std::string_view bytes);

// Creates `path` with `content`. False, with nothing written, when anything
// (a link included, even a dangling one) is already at `path`. Raises
// RuntimeError "Failed to write {path}: {reason}" on any other failure,
// leaving no partial file behind.
bool write_new_file(const fs::path& path, std::string_view content, mode_t mode = 0644);

}  // namespace opforge
