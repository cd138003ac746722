#pragma once
// The records the submit-baseline and submit-round scripts hand back, and the
// calls that reach those scripts. The scripts decide what a valid baseline or
// round is; this side only reads the fields it relies on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/core/optimize_modes.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct OptimizeCheckResult {
  std::string kind;    // "baseline" or "round"
  std::string status;  // "pass" or "fail"
  std::vector<std::string> issues;
  std::string summary;
  std::optional<std::string> next_option;

  [[nodiscard]] bool passed() const { return status == "pass"; }
  bool operator==(const OptimizeCheckResult&) const = default;
};

struct BaselineState {
  std::string source_operator;
  std::string baseline_operator;
  std::string test_file;
  std::string bench_file;
  std::string perf_artifact;
  std::string test_mode;
  std::string bench_mode;
};

struct RoundState {
  std::string effective_metric_source;
};

struct RoundArtifactsInspection {
  std::optional<fs::path> operator_path;
  Json raw;
};

// Passed through as the script returned it.
struct BaselineArtifactsInspection {
  Json raw;
};

// A path field of baseline/state.json: relative ones are relative to baseline/.
fs::path resolve_baseline_state_path(const fs::path& workspace, const std::string& value);

// Forwarders. Each raises what the script raised: a missing or unusable state
// file is a ValueError.
BaselineState load_baseline_state(const fs::path& workspace);
std::vector<std::string> baseline_gate_issues(const fs::path& workspace);
BaselineArtifactsInspection inspect_baseline_artifacts(const fs::path& workspace);
Json raw_check_baseline(const fs::path& baseline_directory);

Json raw_check_round(const fs::path& round_directory, long long current_round, long long final_round,
                     const std::optional<OptimizeTarget>& optimize_target);
std::vector<fs::path> iter_completed_round_directories(const fs::path& workspace);
RoundState load_round_state(const fs::path& round_directory);
RoundArtifactsInspection inspect_round_artifacts(const fs::path& round_directory);
std::optional<fs::path> resolve_round_perf_file(const fs::path& round_directory);
std::optional<fs::path> resolve_round_operator_file(const fs::path& round_directory);
std::vector<std::string> cleanup_dir_pt_files(const fs::path& directory);
bool ordinary_optimize_pt_cleanup_enabled();

// Building blocks for callers that batch many script calls in one round trip
// (status over a large batch root).
SkillCall round_script_call(const std::string& function, Json args);
SkillCall baseline_script_call(const std::string& function, Json args);
RoundState round_state_from_json(const Json& value);
std::optional<fs::path> optional_path_from_json(const Json& value);

}  // namespace opforge
