/*
 * Records a file's device, inode, size and modification time, and compares two records field by
 * field to tell whether a path now names a different or changed file.
 */
#include "opforge/core/file_identity.hpp"

#include <sys/stat.h>

namespace opforge {

bool operator==(const FileIdentity& left, const FileIdentity& right) {
  return left.device == right.device && left.inode == right.inode && left.size == right.size &&
         left.modified.tv_sec == right.modified.tv_sec && left.modified.tv_nsec == right.modified.tv_nsec;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool written_since(const fs::path& path, const std::optional<FileIdentity>& before) {
  const std::optional<FileIdentity> now = file_identity(path);
  // A missing file never counts as written; with no earlier identity, any existing file does.
  return now && (!before || !(*now == *before));
}

}  // namespace opforge
