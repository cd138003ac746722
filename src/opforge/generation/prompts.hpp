#pragma once
// The task prompt handed to an agent: the command's opening line, its primary
// skill, the paths and modes involved, remote-execution instructions and the
// working rules the program insists on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "opforge/core/command_kind.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct PromptSettings {
  CommandKind command_kind = CommandKind::GEN_TEST;
  fs::path input_path;
  std::optional<fs::path> operator_path;
  std::optional<fs::path> output_path;
  std::optional<std::string> test_mode;
  std::optional<std::string> bench_mode;
  bool force_overwrite = false;
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
  // The rest matters only for optimize.
  std::optional<int> min_rounds = 5;
  bool continue_optimize = false;
  std::optional<bool> resume_existing_session;
  std::string round_mode = "checked";
  std::optional<std::string> target_chip;
  std::string optimize_target = "kernel";
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_cann_ext_api = false;
  bool enable_subagent = false;
  int current_round = 1;
  std::optional<int> final_round;
  int round_batch_size = 5;
  bool optimize_baseline_ready = true;
};

// What the optimize round prompt is built from, with the optimize defaults
// already applied (target chip A5, resume flag, final round).
struct OptimizeRoundPromptArgs {
  fs::path operator_path;
  std::optional<fs::path> output_path;
  std::optional<std::string> test_mode;
  std::optional<std::string> bench_mode;
  std::string target_chip = "A5";
  std::string optimize_target = "kernel";
  bool resume_existing_session = false;
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_cann_ext_api = false;
  bool enable_subagent = false;
  std::string round_mode = "checked";
  bool baseline_ready = true;
  int current_round = 1;
  int final_round = 1;
  int round_batch_size = 5;
};

OptimizeRoundPromptArgs optimize_round_prompt_args(const PromptSettings& settings);

// Builds the closing text of an optimize prompt (the optimize prompt module).
using OptimizeRoundPromptBuilder = std::function<std::string(const OptimizeRoundPromptArgs&)>;

// Defined for gen-eval, convert, gen-test, gen-bench, optimize and report;
// any other command, or optimize without a round-prompt builder, is a
// programming error (std::logic_error).
std::string build_prompt(const PromptSettings& settings,
                         const OptimizeRoundPromptBuilder& optimize_round_prompt = {});

// Adds the user's --prompt text after an empty line; a blank text adds nothing.
std::string append_additional_user_instructions(const std::string& prompt,
                                                const std::optional<std::string>& user_prompt);

}  // namespace opforge
