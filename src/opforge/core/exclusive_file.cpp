#include "opforge/core/exclusive_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge {

bool write_new_file(const fs::path& path, std::string_view content, mode_t mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    if (errno == EEXIST || errno == ELOOP) return false;
    throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(errno)));
  }
  int failure = 0;
  while (!content.empty() && failure == 0) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (failure == 0 && ::close(file.release()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(failure)));
  }
  return true;
}

}  // namespace opforge
