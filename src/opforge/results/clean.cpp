/*
 * Finds and deletes what other commands leave in operator workspaces. Discovery decides whether
 * the root is one workspace or a batch of them. Target listing gathers fixed names, glob matches
 * and, in deep mode, harness scripts, then drops anything that resolves to the operator file or to
 * a directory holding it, and any resolved duplicate. Removal never follows links and checks for
 * an interrupt before each target and each tree entry. It throws on the first real failure, and
 * whatever was removed before that stays removed.
 */
#include "opforge/results/clean.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fnmatch.h>
#include <set>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/results/batch_discovery.hpp"

namespace opforge {
namespace {

// These fixed names serve two purposes: they mark a directory as cleanable, and they are the first
// removal candidates in every workspace.
constexpr std::array<const char*, 8> kArtifactFiles = {
    "opt-note.md",         "learned_lessons.md",    "report.md",           "log_check_result.json",
    "log_check_result.md", "pattern_analysis.json", "pattern_analysis.md", "extra-info.json"};
constexpr std::array<const char*, 4> kArtifactDirectories = {"baseline", "opt-verify", ".opforge", "opforge-logs"};
// In target order; the cleanable test accepts any of them.
constexpr std::array<const char*, 6> kGeneratedPatterns = {"*_result.pt", "*_perf.txt", "opt-round-*",
                                                           "PROF_*",      "triton_*.py", "opt_*.py"};
// Harness script prefixes, used only in deep mode, either with the operator's stem or as a glob.
constexpr std::array<const char*, 3> kHarnessPrefixes = {"test_", "differential_test_", "bench_"};
constexpr std::array<const char*, 4> kBatchRootArtifacts = {"optimize-batch-status.json", "log_check_summary.md",
                                                            "report-batch-state.json", "report-batch.md"};

bool matches(const char* pattern, const std::string& name) {
  // No FNM_PERIOD: a star matches a leading dot, as a shell-style match on a name does.
  return ::fnmatch(pattern, name.c_str(), 0) == 0;
}

// Sorted entry names. An unreadable directory or a failed step returns what was gathered so far.
std::vector<std::string> entry_names(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<fs::path> matching_entries(const fs::path& directory, const std::vector<std::string>& names,
                                       const char* pattern) {
  std::vector<fs::path> result;
  for (const auto& name : names) {
    if (matches(pattern, name)) result.push_back(directory / name);
  }
  return result;
}

// A path already missing counts as removed, so two cleans on one tree can run side by side.
bool vanished(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

[[noreturn]] void removal_failed(const fs::path& target, const std::error_code& error) {
  throw RuntimeError(fmt::format("Failed to remove {}: {}", display_path(target), error.message()));
}

// Removes a directory tree entry by entry, checking for a signal between
// entries, so an interrupted clean stops at once with what it removed gone.
// Links are unlinked, never followed. Entries another clean removed first
// are skipped. False when the directory itself was already gone.
bool remove_tree(const fs::path& directory, const fs::path& target) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  // If the directory is gone before listing, another clean took it; any other open failure is
  // fatal.
  if (vanished(error)) return false;
  if (error) removal_failed(target, error);
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    throw_if_interrupted();
    const fs::path entry = it->path();
    std::error_code type_error;
    // Real subdirectories recurse with the same `target`, so a failure deep in the tree is
    // reported under the top-level path.
    if (it->symlink_status(type_error).type() == fs::file_type::directory) {
      remove_tree(entry, target);
    } else if (!fs::remove(entry, type_error) && type_error && !vanished(type_error)) {
      removal_failed(target, type_error);
    }
  }
  if (error && !vanished(error)) removal_failed(target, error);
  // The directory should be empty by now; false with no error means it was already gone.
  if (fs::remove(directory, error)) return true;
  if (error && !vanished(error)) removal_failed(target, error);
  return false;
}

// symlink_status reports a link as a link, so a link to a directory is unlinked as a single entry
// rather than emptied.
void remove_target(const fs::path& target, std::vector<fs::path>& removed, std::vector<fs::path>& missing) {
  throw_if_interrupted();
  std::error_code error;
  const fs::file_status status = fs::symlink_status(target, error);
  // A missing path goes to `missing` untouched; any other status failure is fatal.
  if (error || status.type() == fs::file_type::not_found) {
    if (error && !vanished(error)) removal_failed(target, error);
    missing.push_back(target);
    return;
  }
  bool gone_now = false;
  if (status.type() == fs::file_type::directory) {
    gone_now = remove_tree(target, target);
  } else {
    gone_now = fs::remove(target, error);
    if (error && !vanished(error)) removal_failed(target, error);
  }
  // A clean running beside us may have removed it first.
  (gone_now ? removed : missing).push_back(target);
}

// A real directory target whose tree holds the operator file (the operator
// being a link into it): removing the tree would delete the operator's content.
bool holds_operator(const fs::path& candidate, const fs::path& resolved_operator) {
  std::error_code error;
  if (fs::symlink_status(candidate, error).type() != fs::file_type::directory) return false;
  const fs::path directory = resolved_path(candidate);
  const auto [end, ignored] = std::mismatch(directory.begin(), directory.end(), resolved_operator.begin(),
                                            resolved_operator.end());
  return end == directory.end();
}

}  // namespace

// Returns at the first hit: a known operator file, then a generated-pattern entry, then an
// existing artifact name.
bool is_cleanable_workspace(const fs::path& directory) {
  if (find_optimize_operator_file(directory)) return true;
  const std::vector<std::string> names = entry_names(directory);
  for (const char* pattern : kGeneratedPatterns) {
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) { return matches(pattern, name); })) {
      return true;
    }
  }
  std::error_code error;
  const auto exists = [&](const char* name) { return fs::exists(directory / name, error); };
  return std::any_of(kArtifactFiles.begin(), kArtifactFiles.end(), exists) ||
         std::any_of(kArtifactDirectories.begin(), kArtifactDirectories.end(), exists);
}

std::vector<fs::path> discover_clean_workspaces(const fs::path& root) {
  // A cleanable root is cleaned alone. Otherwise every visible subdirectory is returned,
  // unchecked.
  if (is_cleanable_workspace(root)) return {root};
  return batch_subdirectories(root, /*include_hidden=*/false);
}

std::vector<fs::path> clean_workspace_targets(const fs::path& workspace, bool deep) {
  std::vector<fs::path> candidates;
  for (const char* name : kArtifactFiles) candidates.push_back(workspace / name);
  for (const char* name : kArtifactDirectories) candidates.push_back(workspace / name);
  const std::vector<std::string> names = entry_names(workspace);
  for (const char* pattern : kGeneratedPatterns) {
    for (auto& path : matching_entries(workspace, names, pattern)) candidates.push_back(std::move(path));
  }
  const std::optional<fs::path> operator_file = find_optimize_operator_file(workspace);
  if (deep) {
    if (operator_file) {
      const std::string stem = operator_file->stem().string();
      // An operator stem of add yields test_add.py, differential_test_add.py and bench_add.py,
      // whether or not they exist.
      for (const char* prefix : kHarnessPrefixes) candidates.push_back(workspace / (prefix + stem + ".py"));
    } else {
      for (const char* prefix : kHarnessPrefixes) {
        const std::string pattern = std::string(prefix) + "*.py";
        for (auto& path : matching_entries(workspace, names, pattern.c_str())) candidates.push_back(std::move(path));
      }
    }
  }

  // Resolving follows links only to compare; removal later never does.
  const std::optional<fs::path> protected_file =
      operator_file ? std::optional<fs::path>(resolved_path(*operator_file)) : std::nullopt;
  // Deduplication is by resolved path, so two names reaching one file give one target: the first
  // in candidate order.
  std::set<fs::path> seen;
  std::vector<fs::path> targets;
  for (auto& candidate : candidates) {
    const fs::path resolved = resolved_path(candidate);
    // Skips the operator file under any name, and any real directory whose tree holds it.
    if (protected_file && (resolved == *protected_file || holds_operator(candidate, *protected_file))) continue;
    if (!seen.insert(resolved).second) continue;
    targets.push_back(std::move(candidate));
  }
  return targets;
}

CleanupResult clean_workspace(const fs::path& workspace, bool deep) {
  std::vector<fs::path> removed;
  std::vector<fs::path> missing;
  // A thrown error ends the loop; targets removed before it stay removed and no result is
  // returned.
  for (const auto& target : clean_workspace_targets(workspace, deep)) remove_target(target, removed, missing);
  return CleanupResult{workspace, std::move(removed), std::move(missing)};
}

CleanupResult clean_batch_root_artifacts(const fs::path& root) {
  std::vector<fs::path> removed;
  std::vector<fs::path> missing;
  for (const char* name : kBatchRootArtifacts) remove_target(root / name, removed, missing);
  return CleanupResult{root, std::move(removed), std::move(missing)};
}

bool clean_workspaces_under(const fs::path& root, bool deep) {
  const std::vector<fs::path> workspaces = discover_clean_workspaces(root);
  // With no workspace, nothing is touched, not even the root's summary files.
  if (workspaces.empty()) return false;
  for (const auto& workspace : workspaces) {
    throw_if_interrupted();
    clean_workspace(workspace, deep);
  }
  // Root /b with workspaces /b/x and /b/y loses its summary files too; a root that is itself the
  // only workspace keeps them.
  const bool single_workspace = workspaces.size() == 1 && workspaces.front() == root;
  if (!single_workspace) clean_batch_root_artifacts(root);
  return true;
}

}  // namespace opforge
