/*
 * Deletes a path and everything under it without following links. remove_path_tree checks the path
 * with lstat, unlinks a non-directory at once, and otherwise opens it with O_NOFOLLOW and hands
 * the descriptor to TreeRemover, whose remove_contents and remove_entry recurse by descriptor and
 * name; the emptied directory is removed last. Any failure other than a vanished entry throws a
 * RuntimeError naming the top path.
 */
#include "opforge/core/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class TreeRemover {
 public:
  TreeRemover(const fs::path& target, const std::function<void()>& between_entries)
      : target_(target), between_entries_(between_entries) {}

  [[noreturn]] void fail(int error) const {
    throw RuntimeError(fmt::format("Failed to remove {}: {}", display_path(target_), std::strerror(error)));
  }

  // Empties the directory open as `fd` (ownership taken).
  void remove_contents(UniqueFd fd) {
    // fdopendir takes the descriptor only on success; releasing it afterwards lets the DIR close
    // it once, while on failure UniqueFd still closes it.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) fail(errno);
    fd.release();
    const int dir_fd = ::dirfd(dir.get());
    // Removing while reading is allowed, but a file system may hide entries
    // that way; a second pass catches them before the directory goes.
    for (int pass = 0; pass < 2; ++pass) {
      bool removed_any = false;
      // readdir returns null both at the end and on error, so errno is cleared before each call to
      // tell them apart.
      errno = 0;
      while (const dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (between_entries_) between_entries_();
        remove_entry(dir_fd, name, entry->d_type);
        removed_any = true;
        errno = 0;
      }
      if (errno != 0) fail(errno);
      // A pass that removed nothing shows the directory is empty; otherwise it is read once more
      // from the start.
      if (!removed_any) break;
      ::rewinddir(dir.get());
    }
  }

  void remove_entry(int parent_fd, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail(errno);
      }
      // Anything that is not a directory is then unlinked as a file.
      type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      UniqueFd child(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == ENOENT) return;
        // Replaced by a link or file since it was listed: unlink that instead.
        if (errno != ENOTDIR && errno != ELOOP) fail(errno);
        if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) fail(errno);
        return;
      }
      remove_contents(std::move(child));
      // Removed only after its contents, since AT_REMOVEDIR fails on a directory that is not
      // empty.
      if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
      return;
    }
    if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) fail(errno);
  }

 private:
  // Held by reference: the remover lives only inside remove_path_tree, which outlives neither
  // argument.
  const fs::path& target_;
  const std::function<void()>& between_entries_;
};

}  // namespace

bool remove_path_tree(const fs::path& path, const std::function<void()>& between_entries) {
  TreeRemover remover(path, between_entries);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    remover.fail(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    remover.fail(errno);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    remover.fail(errno);
  }
  remover.remove_contents(std::move(fd));
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  remover.fail(errno);
}

}  // namespace opforge
