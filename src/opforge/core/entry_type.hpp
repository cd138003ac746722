#pragma once
// What a directory entry is, without following a link: `symlink` for a link,
// `not_found` when nothing is there or it cannot be looked at.
#include <filesystem>
#include <system_error>

namespace opforge {

inline std::filesystem::file_type type_no_follow(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type();
}

}  // namespace opforge
