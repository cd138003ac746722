#pragma once
// Baseline and round checks: the submit scripts decide, this side turns their
// answer into one OptimizeCheckResult shape.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/optimize/contract_records.hpp"

namespace opforge {

namespace fs = std::filesystem;

// A script's raw answer as an OptimizeCheckResult. Accepts `status`, or a
// `decision`, or an `ok` truth value. Raises TypeError for a bad issue list,
// ValueError for an unexpected kind, status or decision, KeyError when none of
// the three is present; in that order.
OptimizeCheckResult normalize_check_result(const Json& raw);
inline OptimizeCheckResult normalize_check_result(const OptimizeCheckResult& result) { return result; }

OptimizeCheckResult check_baseline(const fs::path& baseline_directory);
OptimizeCheckResult check_round(const fs::path& round_directory, long long current_round,
                                long long final_round, const std::optional<OptimizeTarget>& optimize_target);

// With ordinary PT cleanup enabled: removes the PT files of the workspace, of
// baseline/ and of every opt-round-* directory (text order) and returns them
// as workspace-relative texts; otherwise touches nothing. A baseline/ or
// round directory that is a symbolic link is skipped.
std::vector<std::string> cleanup_workspace_pt_files(const fs::path& workspace);

}  // namespace opforge
