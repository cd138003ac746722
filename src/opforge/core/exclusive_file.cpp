/*
 * Writes whole files through a raw descriptor, retrying writes interrupted by a signal and
 * continuing after short writes until every byte is out.
 */
#include "opforge/core/exclusive_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

int write_and_close(UniqueFd file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::close(file.release()) == 0 ? 0 : errno;
}

bool write_new_file(const fs::path& path, std::string_view content, mode_t mode) {
  // O_EXCL with O_NOFOLLOW makes open fail rather than reuse or follow anything already at path;
  // those two failures, EEXIST and ELOOP, become false.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    if (errno == EEXIST || errno == ELOOP) return false;
    throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(errno)));
  }
  const int failure = write_and_close(std::move(file), content);
  if (failure != 0) {
    ::unlink(path.c_str());
    throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(failure)));
  }
  return true;
}

}  // namespace opforge
