#pragma once
// One opforge run per workspace at a time. Runs stage skills, hooks and
// configuration into the workspace and remove them when they end; a second
// run in the same workspace would have its files removed under its running
// agent by the first one to finish. The lock is taken before anything in the
// workspace is touched and held until the run's guards have undone it all.
#include <filesystem>

#include "opforge/core/unique_fd.hpp"

namespace opforge {

class WorkspaceLock {
 public:
  // An exclusive, non-blocking flock on the directory itself (no lock file
  // to leave behind). Raises RuntimeError "Another opforge run is using
  // {workspace}" when another run holds it.
  explicit WorkspaceLock(const std::filesystem::path& workspace);
  WorkspaceLock(WorkspaceLock&&) noexcept = default;
  WorkspaceLock& operator=(WorkspaceLock&&) noexcept = default;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock() = default;  // closing the descriptor releases the lock

 private:
  UniqueFd directory_;
};

}  // namespace opforge
