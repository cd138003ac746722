/*
 * Finds the test and bench harness files for a workspace's operator. declared_harnesses trusts the
 * baseline state only when its source_operator resolves to the same file as the given operator,
 * and keeps each declared harness only if it exists as a regular file. Its result feeds the other
 * two functions. existing_test_harnesses adds the two conventional names beside the operator and
 * drops repeats. existing_bench_harness prefers the declared bench file over the conventional
 * name.
 */
#include "opforge/optimize/harness_discovery.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

// The error_code overload swallows failures such as missing or unreadable paths and reports them
// as "not a regular file", so harness discovery does not throw here.
bool existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<fs::path> declared_file(const fs::path& workspace, const std::string& value) {
  // An empty declared name counts as undeclared, so it cannot resolve to the workspace directory
  // itself.
  if (value.empty()) return std::nullopt;
  // "../test_kernel.py" names the workspace's file; shown without the detour.
  fs::path path = resolve_baseline_state_path(workspace, value).lexically_normal();
  if (!existing_file(path)) return std::nullopt;
  return path;
}

}  // namespace

DeclaredHarnesses declared_harnesses(const fs::path& operator_path, const fs::path& workspace,
                                     const std::optional<BaselineState>& state) {
  // With no state, or a state recorded for another operator, both fields stay empty and callers
  // fall back to the conventional names.
  if (!state) return {};
  const fs::path source = absolute_path(resolve_baseline_state_path(workspace, state->source_operator));
  if (!same_file(source, absolute_path(operator_path))) return {};
  return {declared_file(workspace, state->test_file), declared_file(workspace, state->bench_file)};
}

std::vector<fs::path> existing_test_harnesses(const fs::path& operator_path, const DeclaredHarnesses& declared) {
  const std::string stem = operator_path.stem().string();
  const fs::path beside = operator_path.parent_path();
  std::vector<fs::path> candidates;
  if (declared.test_file) candidates.push_back(*declared.test_file);
  candidates.push_back(beside / ("differential_test_" + stem + ".py"));
  candidates.push_back(beside / ("test_" + stem + ".py"));

  std::vector<fs::path> found;
  std::vector<fs::path> seen;
  // Duplicates are dropped by resolved path before the existence check, and the declared file
  // comes first. If it resolves to `test_<stem>.py`, only its declared spelling is kept.
  for (const auto& candidate : candidates) {
    const fs::path resolved = resolved_path(candidate);
    if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
    seen.push_back(resolved);
    if (existing_file(candidate)) found.push_back(candidate);
  }
  return found;
}

fs::path existing_bench_harness(const fs::path& operator_path, const DeclaredHarnesses& declared) {
  // No existence check here: declared_file already required the file to exist, while the
  // conventional fallback is returned even when absent.
  if (declared.bench_file) return *declared.bench_file;
  return operator_path.parent_path() / ("bench_" + operator_path.stem().string() + ".py");
}

}  // namespace opforge
