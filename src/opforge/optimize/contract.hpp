#pragma once
// The optimize contract data shipped in the skill bundle: the baseline state
// fields and the round state fields, read once per process. A missing or
// malformed contract file stops every command, because rounds and baselines
// could not be judged without it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kSubmitBaselineSkill = "triton-npu-optimize-submit-baseline";
inline constexpr const char* kSubmitBaselineScript = "optimize_submit_baseline";
inline constexpr const char* kSubmitRoundSkill = "triton-npu-optimize-submit-round";
inline constexpr const char* kSubmitRoundScript = "optimize_submit_round";

using FieldDescriptions = std::vector<std::pair<std::string, std::string>>;

struct OptimizeContracts {
  // BASELINE_STATE_FIELDS: name and description, in file order.
  FieldDescriptions baseline_state_fields;
  // Every baseline field is required.
  std::vector<std::string> baseline_required_fields;
  std::vector<std::string> round_state_required_fields;
  FieldDescriptions round_state_optional_fields;
};

// Reads both contract files below `skills_root` and checks that both submit
// scripts exist. Raises RuntimeError naming the file on any problem.
OptimizeContracts read_optimize_contracts(const fs::path& skills_root);

// The contracts of the application's skill bundle, read on the first call and
// shared afterwards (thread-safe). A failed read is retried by the next call.
const OptimizeContracts& load_optimize_contracts();

fs::path submit_baseline_script_path();
fs::path submit_round_script_path();

// The prompt lines that tell the agent how to write baseline/state.json.
std::vector<std::string> baseline_state_contract_lines();

}  // namespace opforge
