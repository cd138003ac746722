#pragma once
// A new, empty `*.tar.gz` file in the temporary directory, removed when the
// owner goes out of scope, on every path.
#include <filesystem>

namespace opforge {

namespace fs = std::filesystem;

class TemporaryArchive {
 public:
  TemporaryArchive();
  ~TemporaryArchive();
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace opforge
