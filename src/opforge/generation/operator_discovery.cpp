/*
 * Picks the one operator file of a workspace and finds the workspaces under a batch root. The
 * candidate rules exclude __init__.py and names with generated-file prefixes, and convert also
 * excludes triton_ files. resolve_batch_operator_file filters the sorted directory entries by rule
 * and by an optional glob, and demands exactly one match. discover_batch_workspaces applies a
 * resolver to each visible subdirectory and falls back to the root itself.
 */
#include "opforge/generation/operator_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

const std::vector<std::string> kExcludedNames = {"__init__.py"};
const std::vector<std::string> kGenEvalExcludedPrefixes = {"test_", "differential_test_", "bench_",
                                                           "opt_"};
// triton_ is excluded for convert only, so converted files beside an operator are not taken as a
// second candidate. gen-eval may still pick a triton_ file as its operator.
const std::vector<std::string> kConvertExcludedPrefixes = {"test_", "differential_test_", "bench_",
                                                           "opt_", "triton_"};

// Sorted entries of `directory` accepted by `keep`; unreadable entries are skipped.
std::vector<fs::path> sorted_entries(const fs::path& directory,
                                     const std::function<bool(const fs::directory_entry&)>& keep) {
  std::vector<fs::path> result;
  std::error_code error;
  // A directory that cannot be opened yields no entries, which callers then report as having no
  // candidate.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (keep(*it)) result.push_back(it->path());
  }
  // Sorting makes the single pick, and the order of names in error messages, independent of
  // directory order.
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace

bool is_batch_operator_candidate(const fs::path& path, const std::vector<std::string>& excluded_names,
                                 const std::vector<std::string>& excluded_prefixes) {
  // The extension test is case-sensitive, so relu.PY is not a candidate.
  if (path.extension() != ".py") return false;
  const std::string name = path.filename().string();
  if (std::find(excluded_names.begin(), excluded_names.end(), name) != excluded_names.end()) {
    return false;
  }
  // Prefixes match only at the start of the name: test_relu.py is excluded, mytest_relu.py is
  // kept.
  return std::none_of(excluded_prefixes.begin(), excluded_prefixes.end(),
                      [&](const std::string& prefix) { return name.starts_with(prefix); });
}

bool is_convert_operator_candidate(const fs::path& path) {
  return is_batch_operator_candidate(path, kExcludedNames, kConvertExcludedPrefixes);
}

bool is_gen_eval_operator_candidate(const fs::path& path) {
  return is_batch_operator_candidate(path, kExcludedNames, kGenEvalExcludedPrefixes);
}

fs::path resolve_batch_operator_file(const fs::path& workspace, const OperatorCandidateRule& rule,
                                     const std::string& no_candidate_message,
                                     const std::optional<std::string>& operator_filter) {
  // A blank or whitespace-only filter counts as no filter.
  const std::optional<std::string> filter =
      operator_filter && !trim_blanks(*operator_filter).empty() ? operator_filter : std::nullopt;
  const std::vector<fs::path> candidates = sorted_entries(workspace, [&](const fs::directory_entry& entry) {
    std::error_code error;
    // is_regular_file follows symlinks, so a link to a file counts as a candidate and
    // subdirectories never do.
    if (!entry.is_regular_file(error) || !rule(entry.path())) return false;
    // No FNM_PATHNAME or FNM_PERIOD: star matches every character, as a
    // plain shell-style match on a file name does.
    return !filter || ::fnmatch(filter->c_str(), entry.path().filename().c_str(), 0) == 0;
  });
  if (candidates.empty()) {
    if (filter) {
      throw ValueError(fmt::format(
          "found no candidate operator file after applying --operator-filter '{}'", *filter));
    }
    throw ValueError(no_candidate_message);
  }
  // More than one candidate is an error that lists every name, e.g. "found multiple candidate
  // operator files: a.py, b.py".
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    for (const auto& candidate : candidates) names.push_back(candidate.filename().string());
    if (filter) {
      throw ValueError(fmt::format(
          "found multiple candidate operator files after applying --operator-filter '{}': {}",
          *filter, fmt::join(names, ", ")));
    }
    throw ValueError(fmt::format("found multiple candidate operator files: {}", fmt::join(names, ", ")));
  }
  return candidates.front();
}

fs::path resolve_batch_convert_operator_file(const fs::path& workspace,
                                             const std::optional<std::string>& operator_filter) {
  return resolve_batch_operator_file(workspace, is_convert_operator_candidate, kNoCandidateOperatorFile,
                                     operator_filter);
}

fs::path resolve_batch_gen_eval_operator_file(const fs::path& workspace,
                                              const std::optional<std::string>& operator_filter) {
  return resolve_batch_operator_file(workspace, is_gen_eval_operator_candidate, kNoCandidateOperatorFile,
                                     operator_filter);
}

BatchWorkspaces discover_batch_workspaces(const fs::path& root, const OperatorFileResolver& resolve,
                                          const std::string& no_candidate_message) {
  const std::vector<fs::path> subdirectories = sorted_entries(root, [](const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error) && !entry.path().filename().string().starts_with(".");
  });
  BatchWorkspaces found;
  for (const fs::path& workspace : subdirectories) {
    try {
      // A subdirectory whose resolver throws is recorded as a failure, and discovery goes on with
      // the next one.
      found.runnable.emplace_back(workspace, resolve(workspace));
    } catch (const ValueError& error) {
      found.failures.emplace_back(workspace, error.what());
    }
  }
  // A failure other than the plain no-candidate message, such as several candidates, means the
  // subdirectories are real workspaces, so the root is not tried.
  const bool informative_failure =
      std::any_of(found.failures.begin(), found.failures.end(),
                  [&](const auto& failure) { return failure.second != no_candidate_message; });
  if (!found.runnable.empty() || informative_failure) return found;

  // No subdirectory holds any candidate: the root may be the one workspace.
  try {
    fs::path operator_file = resolve(root);
    // E.g. a root that holds relu.py, with only empty or hidden subdirectories, becomes the single
    // runnable workspace, and the subdirectory failures are dropped.
    return BatchWorkspaces{{{root, std::move(operator_file)}}, {}};
  } catch (const ValueError&) {
    // If the root has no single candidate either, the subdirectory failures are returned
    // unchanged.
    return found;
  }
}

}  // namespace opforge
