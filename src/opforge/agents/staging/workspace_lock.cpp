/*
 * Takes an exclusive flock on the workspace directory's own descriptor and keeps that descriptor
 * open for the WorkspaceLock's lifetime, so the lock lasts exactly as long as the object.
 */
#include "opforge/agents/staging/workspace_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

WorkspaceLock::WorkspaceLock(const std::filesystem::path& workspace) {
  // Close-on-exec: an agent holding a copy would keep the workspace locked
  // after we are gone.
  directory_.reset(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.valid()) {
    throw RuntimeError(fmt::format("Cannot open workspace {}: {}", display_path(workspace),
                                   std::strerror(errno)));
  }
  int result = 0;
  // A flock interrupted by a signal is retried; LOCK_NB means it never waits for another holder.
  do {
    result = ::flock(directory_.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return;
  // EWOULDBLOCK is what flock reports when another open descriptor already holds the lock.
  if (errno == EWOULDBLOCK) {
    throw RuntimeError(fmt::format("Another opforge run is using {}", display_path(workspace)));
  }
  throw RuntimeError(fmt::format("Cannot lock workspace {}: {}", display_path(workspace),
                                 std::strerror(errno)));
}

}  // namespace opforge
