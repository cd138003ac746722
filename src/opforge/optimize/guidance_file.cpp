/*
 * Puts the run's generated guidance text at the workspace's AGENTS.md or CLAUDE.md and later puts
 * the user's own entry back. prepare examines the existing entry without following links. A
 * missing entry is created, a link is renamed aside as a link, and a regular file is first copied,
 * with its mode, into the first free numbered backup and then replaced atomically. A generated
 * file left behind next to an existing backup reuses that backup. The returned MemoryFileState is
 * what cleanup uses to rename the backup back or to remove a file the run created.
 */
#include "opforge/optimize/guidance_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "opforge/core/entry_type.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/exclusive_file.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

// <name>.opforge.bak, then <name>.opforge.1.bak, <name>.opforge.2.bak, ...
fs::path backup_candidate(const fs::path& guidance_path, unsigned index) {
  // Index 0 gives AGENTS.md.opforge.bak and index 2 gives AGENTS.md.opforge.2.bak, both beside the
  // guidance file.
  const std::string name = guidance_path.filename().string();
  return guidance_path.parent_path() /
         (index == 0 ? name + ".opforge.bak" : fmt::format("{}.opforge.{}.bak", name, index));
}

fs::path first_free_backup(const fs::path& guidance_path) {
  for (unsigned index = 0;; ++index) {
    fs::path candidate = backup_candidate(guidance_path, index);
    // Existence is checked without following links, so a dangling link still occupies its slot.
    if (type_no_follow(candidate) == fs::file_type::not_found) return candidate;
  }
}

// The newest backup of the chain: the one an interrupted run made last.
std::optional<fs::path> last_backup(const fs::path& guidance_path) {
  // The scan stops at the first free index, so a backup past a gap is never seen. When no
  // .opforge.bak exists at all, the result is empty.
  std::optional<fs::path> last;
  for (unsigned index = 0;; ++index) {
    fs::path candidate = backup_candidate(guidance_path, index);
    if (type_no_follow(candidate) == fs::file_type::not_found) return last;
    last = std::move(candidate);
  }
}

[[noreturn]] void write_failed(const fs::path& path, int error) {
  throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(error)));
}

void write_generated(const fs::path& path, const std::string& text) {
  // write_new_file only creates new files; a false return is reported as EEXIST.
  if (!write_new_file(path, text)) write_failed(path, EEXIST);
}

mode_t file_mode(const fs::path& path) {
  struct stat info {};
  // When lstat fails, the backup falls back to mode 0644; otherwise the permission, setuid, setgid
  // and sticky bits are copied.
  if (::lstat(path.c_str(), &info) != 0) return 0644;
  return info.st_mode & 07777;
}

// Moves `from` to `to` (a link as the link itself) unless `to` appeared.
void rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the move fail with errno instead of overwriting an entry that appeared
  // at `to` after it was chosen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) write_failed(to, errno);
}

}  // namespace

std::string MemoryFileManager::guidance_filename(const std::string& agent) {
  // Every agent other than claude gets AGENTS.md.
  return agent == "claude" ? "CLAUDE.md" : "AGENTS.md";
}

MemoryFileState MemoryFileManager::prepare_shared(const fs::path& workspace, const std::string& agent,
                                                  const GuidanceContent& content) {
  return prepare(workspace, agent, render_guidance_text(GuidanceTemplate::shared, guidance_filename(agent), content));
}

MemoryFileState MemoryFileManager::prepare_round_gated(const fs::path& workspace, const std::string& agent,
                                                       const GuidanceContent& content,
                                                       bool include_supervisor_handoff) {
  return prepare(workspace, agent,
                 render_guidance_text(GuidanceTemplate::round_gated, guidance_filename(agent), content,
                                      include_supervisor_handoff));
}

MemoryFileState MemoryFileManager::prepare(const fs::path& workspace, const std::string& agent,
                                           const std::string& text) {
  MemoryFileState state;
  state.guidance_path = workspace / guidance_filename(agent);
  const fs::path& guidance = state.guidance_path;
  // The entry is examined without following links, so a linked file takes the symlink branch, and
  // directories or other types end in the default error.
  switch (type_no_follow(guidance)) {
    case fs::file_type::not_found:
      write_generated(guidance, text);
      state.created_guidance = true;
      return state;
    case fs::file_type::symlink: {
      // Repository-wide guidance is often linked in: the link itself moves
      // aside and comes back, its target is never written.
      const fs::path backup = first_free_backup(guidance);
      rename_no_replace(guidance, backup);
      try {
        write_generated(guidance, text);
      } catch (...) {
        // After a failed write the link is renamed back. If that rename fails too, the error says
        // where the link now sits.
        if (::rename(backup.c_str(), guidance.c_str()) != 0) {
          throw RuntimeError(fmt::format("Failed to write {}; the original link stays at {}", display_path(guidance),
                                         display_path(backup)));
        }
        throw;
      }
      state.backup_path = backup;
      return state;
    }
    case fs::file_type::regular:
      break;
    default:
      throw RuntimeError(
          fmt::format("Failed to write {}: not a regular file", display_path(guidance)));
  }
  const std::string original = read_text_file(guidance);
  if (is_generated_guidance_text(original, guidance.filename().string())) {
    // Left by a run that never cleaned up. Backing up our own text would
    // bury the user's file, which is still in the newest backup. Without a
    // backup the file may be a copy the user kept, so it is backed up and
    // restored like any other.
    if (const auto backup = last_backup(guidance)) {
      write_file_atomically(guidance, text);
      state.backup_path = *backup;
      state.backup_from_earlier_run = true;
      state.warnings.push_back(fmt::format(
          "Found guidance file {} left by an earlier optimize run; writing over it and restoring the original from {}",
          display_path(guidance), display_path(*backup)));
      return state;
    }
  }
  const fs::path backup = first_free_backup(guidance);
  // The backup is created as a new file carrying the original's mode before the guidance file is
  // touched, so a failure here leaves the user's file as it was.
  if (!write_new_file(backup, original, file_mode(guidance))) write_failed(backup, EEXIST);
  try {
    write_file_atomically(guidance, text);
  } catch (...) {
    ::unlink(backup.c_str());
    throw;
  }
  state.backup_path = backup;
  return state;
}

std::vector<std::string> MemoryFileManager::cleanup(const MemoryFileState& state) noexcept {
  std::vector<std::string> warnings;
  const fs::path& guidance = state.guidance_path;
  try {
    if (!state.backup_path) {
      // A file is removed only when this run created it and something is still there; a removal
      // error becomes a warning carrying its strerror text.
      if (state.created_guidance && type_no_follow(guidance) != fs::file_type::not_found &&
          ::unlink(guidance.c_str()) != 0) {
        warnings.push_back(fmt::format("Failed to remove temporary guidance file {}: {}", display_path(guidance),
                                       std::strerror(errno)));
      }
      return warnings;
    }
    const fs::path& backup = *state.backup_path;
    try {
      // The backup is the user's file as it was, bytes and mode, or their
      // link: moving it back replaces ours in one step.
      if (::rename(backup.c_str(), guidance.c_str()) != 0) throw RuntimeError(std::strerror(errno));
    } catch (const std::exception& error) {
      warnings.push_back(fmt::format("Failed to restore original guidance file from {}: {}", display_path(backup),
                                     error.what()));
    }
  } catch (...) {
    // Only an allocation can fail here; the warnings gathered so far stand.
  }
  return warnings;
}

std::vector<std::string> MemoryFileManager::describe_prepare(const MemoryFileState& state,
                                                             const std::string& description) {
  std::vector<std::string> lines;
  // A backup reused from an earlier run is not announced as this run's backup.
  if (state.backup_path && !state.backup_from_earlier_run) {
    lines.push_back(fmt::format("backed up workspace guidance file to {}", display_path(*state.backup_path)));
  }
  lines.push_back(fmt::format("wrote {} {}", description, display_path(state.guidance_path)));
  return lines;
}

std::vector<std::string> MemoryFileManager::describe_cleanup(const MemoryFileState& state) {
  // Mirrors cleanup: without a backup the run's file is removed, and with one the backup is
  // renamed back over it.
  if (!state.backup_path) return {fmt::format("removing temporary guidance file {}", display_path(state.guidance_path))};
  return {fmt::format("restoring workspace guidance file from {}", display_path(*state.backup_path)),
          fmt::format("removing backup file {}", display_path(*state.backup_path))};
}

}  // namespace opforge
