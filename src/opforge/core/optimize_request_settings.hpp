#pragma once
// What an optimize launch adds to an agent request: the round being run and
// the settings its round prompt is built from. Absent for every other command.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/optimize_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct OptimizeRequestSettings {
  std::optional<int> min_rounds;
  bool continue_optimize = false;
  // Absent: resume exactly when continuing an earlier optimize run.
  std::optional<bool> resume_existing_session;
  // The controller relaunches the agent per round without a stored session.
  bool no_agent_session = false;
  RoundMode round_mode = RoundMode::checked;
  int round_batch_size = 5;
  int current_round = 1;
  // Absent: the minimum round count, else 5.
  std::optional<int> final_round;
  std::string target_chip = "A5";
  OptimizeTarget optimize_target = OptimizeTarget::kernel;
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_cann_ext_api = false;
  bool enable_subagent = false;
  bool baseline_ready = true;

  [[nodiscard]] bool resumes_existing_session() const {
    return resume_existing_session.value_or(continue_optimize);
  }
  [[nodiscard]] int last_round() const { return final_round.value_or(min_rounds.value_or(5)); }
};

}  // namespace opforge
