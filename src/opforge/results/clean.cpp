#include "opforge/results/clean.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fnmatch.h>
#include <set>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/optimize/naming.hpp"

namespace opforge {
namespace {

constexpr std::array<const char*, 8> kArtifactFiles = {
    "opt-note.md",         "learned_lessons.md",    "report.md",           "log_check_result.json",
    "log_check_result.md", "pattern_analysis.json", "pattern_analysis.md", "extra-info.json"};
constexpr std::array<const char*, 4> kArtifactDirectories = {"baseline", "opt-verify", ".opforge", "opforge-logs"};
// In target order; the cleanable test accepts any of them.
constexpr std::array<const char*, 6> kGeneratedPatterns = {"*_result.pt", "*_perf.txt", "opt-round-*",
                                                           "PROF_*",      "triton_*.py", "opt_*.py"};
constexpr std::array<const char*, 3> kHarnessPrefixes = {"test_", "differential_test_", "bench_"};
constexpr std::array<const char*, 4> kBatchRootArtifacts = {"optimize-batch-status.json", "log_check_summary.md",
                                                            "report-batch-state.json", "report-batch.md"};

bool matches(const char* pattern, const std::string& name) {
  // No FNM_PERIOD: a star matches a leading dot, as a shell-style match on a name does.
  return ::fnmatch(pattern, name.c_str(), 0) == 0;
}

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

void remove_target(const fs::path& target, std::vector<fs::path>& removed, std::vector<fs::path>& missing) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(target, error);
  if (error || status.type() == fs::file_type::not_found) {
    if (error && error != std::errc::no_such_file_or_directory) {
      throw RuntimeError(fmt::format("Failed to remove {}: {}", display_path(target), error.message()));
    }
    missing.push_back(target);
    return;
  }
  // remove_all never follows links, neither the target itself nor entries
  // below a directory; a link is removed as a link.
  if (status.type() == fs::file_type::directory) {
    fs::remove_all(target, error);
  } else {
    fs::remove(target, error);
  }
  if (error) throw RuntimeError(fmt::format("Failed to remove {}: {}", display_path(target), error.message()));
  removed.push_back(target);
}

void report_removed(const CleanupResult& result, OutputSink* verbose) {
  if (verbose == nullptr) return;
  for (const auto& path : result.removed) {
    emit_verbose(*verbose, "files", fmt::format("removed {}", display_path(path)));
  }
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
  if (is_cleanable_workspace(root)) return {root};
  std::vector<fs::path> workspaces;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (!it->path().filename().string().starts_with(".") && it->is_directory(type_error)) {
      workspaces.push_back(it->path());
    }
  }
  std::sort(workspaces.begin(), workspaces.end());
  return workspaces;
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
  std::set<fs::path> seen;
  std::vector<fs::path> targets;
  for (auto& candidate : candidates) {
    const fs::path resolved = resolved_path(candidate);
    if (protected_file && (resolved == *protected_file || holds_operator(candidate, *protected_file))) continue;
    if (!seen.insert(resolved).second) continue;
    targets.push_back(std::move(candidate));
  }
  return targets;
}

CleanupResult clean_workspace(const fs::path& workspace, bool deep) {
  std::vector<fs::path> removed;
  std::vector<fs::path> missing;
  for (const auto& target : clean_workspace_targets(workspace, deep)) remove_target(target, removed, missing);
  return CleanupResult{workspace, std::move(removed), std::move(missing)};
}

CleanupResult clean_batch_root_artifacts(const fs::path& root) {
  std::vector<fs::path> removed;
  std::vector<fs::path> missing;
  for (const char* name : kBatchRootArtifacts) remove_target(root / name, removed, missing);
  return CleanupResult{root, std::move(removed), std::move(missing)};
}

bool clean_workspaces_under(const fs::path& root, bool deep, OutputSink* verbose) {
  const std::vector<fs::path> workspaces = discover_clean_workspaces(root);
  if (workspaces.empty()) return false;
  for (const auto& workspace : workspaces) report_removed(clean_workspace(workspace, deep), verbose);
  const bool single_workspace = workspaces.size() == 1 && workspaces.front() == root;
  if (!single_workspace) report_removed(clean_batch_root_artifacts(root), verbose);
  return true;
}

}  // namespace opforge
