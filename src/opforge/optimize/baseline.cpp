/*
 * Decides whether a workspace's baseline counts as established. A missing baseline directory is
 * reported first. Otherwise the answer is the first issue from baseline_gate_issues.
 */
#include "opforge/optimize/baseline.hpp"

#include <system_error>
#include <vector>

#include "opforge/optimize/contract_records.hpp"

namespace opforge {

fs::path baseline_dir(const fs::path& workspace) { return workspace / kBaselineDirName; }

std::optional<std::string> baseline_issue(const fs::path& workspace) {
  std::error_code error;
  // With the error_code form, a failed existence check is reported as missing too.
  if (!fs::exists(baseline_dir(workspace), error)) return "missing established baseline/";
  const std::vector<std::string> issues = baseline_gate_issues(workspace);
  if (issues.empty()) return std::nullopt;
  return issues.front();
}

}  // namespace opforge
