/*
 * Lays out and fills the log archive of one optimize run. prepare only computes paths from the
 * workspace and a run id taken from the injected source; record_agent_session writes a record per
 * launch as it happens; archive copies the end-of-run files at the end. Both writers create
 * directories only below the workspace, refuse symbolic links on the way, and copy only regular
 * files. Failures come back as warning strings rather than exceptions.
 */
#include "opforge/optimize/run_archive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "opforge/core/entry_type.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/time_text.hpp"

namespace opforge {
namespace {

// Names a run archive may hold: what launches and earlier archiving wrote.
bool is_archive_entry(const std::string& name) {
  static const char* const kFixed[] = {"history", "show-output.log", "tool-traces.jsonl", "shared-guidance.md",
                                       "supervisor-report.md"};
  // A directory holding only names from this list and the patterns below is treated as one this
  // code wrote, so archive may write into it again.
  if (std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed)) return true;
  if (name.starts_with("show-output-")) return true;
  if (name.starts_with("trace-") && (name.ends_with(".jsonl") || name.ends_with(".summary.json"))) return true;
  return name.starts_with("agent-session-") && name.ends_with(".json");
}

// A missing directory or a listing error yields nullopt, so a not-yet-created archive passes. Only
// the presence of a result is used, and iteration order decides which entry is returned.
std::optional<fs::path> foreign_entry(const fs::path& directory) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (!is_archive_entry(it->path().filename().string())) return it->path();
  }
  return std::nullopt;
}

// Creates `directory` and its missing parents below `base`. A link on the
// way is refused: what the archive writes must stay in the workspace.
void create_directories_below(const fs::path& base, const fs::path& directory) {
  fs::path current = base;
  // Each component below base is checked without following links. For base /w and directory
  // /w/opforge-logs/R/history, it checks /w/opforge-logs, then /w/opforge-logs/R, then the history
  // directory. base itself is not checked.
  for (const auto& part : directory.lexically_relative(base)) {
    current /= part;
    switch (type_no_follow(current)) {
      case fs::file_type::directory:
        continue;
      case fs::file_type::not_found: {
        std::error_code error;
        fs::create_directory(current, error);
        // A creation error is ignored if the path is a directory afterwards, for example when it
        // was created concurrently.
        if (error && type_no_follow(current) != fs::file_type::directory) {
          throw RuntimeError(fmt::format("{}: {}", display_path(current), error.message()));
        }
        continue;
      }
      case fs::file_type::symlink:
        throw RuntimeError(fmt::format("{} is a symbolic link", display_path(current)));
      default:
        throw RuntimeError(fmt::format("{} is not a directory", display_path(current)));
    }
  }
}

// Only a regular file is copied: the archive is uploaded later, and an agent
// could have replaced the file with a link to anything on the machine.
void copy_text(const fs::path& from, const fs::path& to) {
  // The type check does not follow links, so a symbolic link fails here with "not a regular file"
  // instead of being read through.
  if (type_no_follow(from) != fs::file_type::regular) throw RuntimeError("not a regular file");
  write_file_atomically(to, read_text_file(from));
}

}  // namespace

std::string new_optimize_run_id() { return format_run_id(std::chrono::system_clock::now(), "optimize"); }

// Compact output keeps each record on one line.
std::string agent_session_record(const std::string& timestamp, const std::optional<std::string>& session_id,
                                 const std::string& agent) {
  DumpOptions options;
  options.compact = true;
  return dumps(Json::object({{"timestamp", timestamp},
                             {"session_id", session_id.value_or("unknown")},
                             {"agent", agent}}),
               options) +
         "\n";
}

// An injected source lets callers fix the run id; the header's default uses the clock.
ArchiveManager::ArchiveManager(RunIdSource run_id_source) : run_id_source_(std::move(run_id_source)) {}

ArchiveState ArchiveManager::prepare(const fs::path& workspace, bool include_shared_guidance_snapshot) const {
  ArchiveState state;
  // The source is called once per prepare, so two prepare calls may name two different archive
  // directories.
  state.run_archive_dir = workspace / "opforge-logs" / run_id_source_();
  // The guidance snapshot is copied by archive only when this path is set.
  if (include_shared_guidance_snapshot) state.shared_guidance_snapshot_path = state.run_archive_dir / "shared-guidance.md";
  return state;
}

std::vector<std::string> ArchiveManager::archive(const ArchiveState& state, const fs::path& guidance_path,
                                                 const std::optional<fs::path>& supervisor_report_path,
                                                 const std::optional<fs::path>& history_dir) const {
  const fs::path& dir = state.run_archive_dir;
  std::vector<std::string> warnings;
  try {
    // The foreign-entry check comes before any write, so an unexpected directory is left
    // untouched.
    if (foreign_entry(dir)) {
      return {fmt::format("Refusing to overwrite existing optimize log archive at {}", display_path(dir))};
    }
    try {
      // workdir() is two levels above the archive directory, which is the workspace given to
      // prepare. Creating history also creates the run directory.
      create_directories_below(state.workdir(), dir / "history");
    } catch (const std::exception& error) {
      // This and the foreign-entry refusal are the only early returns. Every later copy fails on
      // its own and adds a warning.
      return {fmt::format("Failed to create optimize log archive directories under {}: {}", display_path(dir),
                          error.what())};
    }
    if (state.shared_guidance_snapshot_path) {
      try {
        copy_text(guidance_path, *state.shared_guidance_snapshot_path);
      } catch (const std::exception& error) {
        warnings.push_back(fmt::format("Failed to write shared guidance archive snapshot: {}", error.what()));
      }
    }
    if (supervisor_report_path) {
      // A missing report gets its own warning. Any other non-regular type goes on to copy_text,
      // which refuses it.
      if (type_no_follow(*supervisor_report_path) == fs::file_type::not_found) {
        warnings.push_back(
            fmt::format("Missing expected optimize handoff file at {}", display_path(*supervisor_report_path)));
      } else {
        try {
          copy_text(*supervisor_report_path, dir / "supervisor-report.md");
        } catch (const std::exception& error) {
          warnings.push_back(fmt::format("Failed to archive optimize handoff file {}: {}",
                                         display_path(*supervisor_report_path), error.what()));
        }
      }
    }
    // The history directory is read only when it is a real directory, not a link. symlink_status
    // skips links and subdirectories, and a listing error silently ends the collection.
    if (history_dir && type_no_follow(*history_dir) == fs::file_type::directory) {
      std::vector<fs::path> files;
      std::error_code error;
      for (fs::directory_iterator it(*history_dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::regular) files.push_back(it->path());
      }
      // Sorting gives copies and warnings a stable order.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        try {
          copy_text(file, dir / "history" / file.filename());
        } catch (const std::exception& copy_error) {
          warnings.push_back(
              fmt::format("Failed to archive optimize history file {}: {}", display_path(file), copy_error.what()));
        }
      }
    }
  } catch (...) {
    // Only an allocation can fail here; the warnings gathered so far stand.
  }
  return warnings;
}

std::optional<std::string> ArchiveManager::record_agent_session(const ArchiveState& state, const std::string& label,
                                                                const std::optional<std::string>& session_id,
                                                                const std::string& agent) const noexcept {
  // Launches happen before archive, so this creates the run directory on demand. If formatting the
  // warning throws as well, nullopt is returned.
  const fs::path path = state.agent_session_path(label);
  try {
    const std::string record = agent_session_record(utc_timestamp(), session_id, agent);
    create_directories_below(state.workdir(), state.run_archive_dir);
    write_file_atomically(path, record);
    return std::nullopt;
  } catch (const std::exception& error) {
    try {
      return fmt::format("Failed to record optimize agent session at {}: {}", display_path(path), error.what());
    } catch (...) {
      return std::nullopt;
    }
  }
}

}  // namespace opforge
