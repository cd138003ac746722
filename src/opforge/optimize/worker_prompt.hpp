#pragma once
// The prompt of a worker invocation: the round prompt that closes the general
// optimize task prompt, and the whole batch prompt the controller sends.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/optimize_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

// What the round prompt's text depends on. The operator and output paths,
// the harness modes, the round mode and the batch size never show in it.
struct OptimizeRoundPromptInput {
  std::string target_chip = "A5";
  OptimizeTarget optimize_target = OptimizeTarget::kernel;
  bool resume_existing_session = false;
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_cann_ext_api = false;
  bool enable_subagent = false;
  // False only for an interactive session, which sets up its own baseline.
  bool baseline_ready = true;
  int current_round = 1;
  int final_round = 1;
};

std::string build_optimize_round_prompt(const OptimizeRoundPromptInput& input);

// The round prompt of an optimize request (the hook build_prompt calls):
// its settings, with the CANN lines on exactly when their skill is staged.
std::string optimize_round_prompt(const AgentRequest& request);

struct WorkerBatchPromptInput {
  // The run's optimize request; its own prompt is not read.
  AgentRequest request;
  int first_round = 1;
  int last_round = 1;
  // The --prompt text as the user gave it.
  std::optional<std::string> user_prompt;
  // What the checks of the previous batch found, when it left issues.
  std::optional<std::string> pending_issues;
  // The note that tells a relaunched worker where to pick up.
  std::optional<std::string> recovery_note;
};

// The general optimize task prompt for rounds first..last (always resuming
// the session; the baseline is ready unless the run is interactive), then
// the user's instructions, the follow-up block and the recovery note.
std::string build_worker_batch_prompt(const WorkerBatchPromptInput& input);

}  // namespace opforge
