#pragma once
// Telling a file an agent wrote during a run from one that was already
// there: the identity noted before the launch is compared afterwards.
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace opforge {

namespace fs = std::filesystem;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  friend bool operator==(const FileIdentity& left, const FileIdentity& right);
};

// The identity of what `path` names (links followed); absent when nothing is there.
std::optional<FileIdentity> file_identity(const fs::path& path);

// True when `path` exists and is not the file noted in `before`.
bool written_since(const fs::path& path, const std::optional<FileIdentity>& before);

}  // namespace opforge
