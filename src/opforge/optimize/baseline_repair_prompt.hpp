#pragma once
// The prompt of the invocation that repairs or establishes baseline/ before
// the round loop, and the user instructions it carries along.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/harness_modes.hpp"
#include "opforge/core/optimize_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct OptimizeBaselinePromptInput {
  fs::path operator_path;
  std::optional<TestMode> test_mode;
  std::optional<BenchMode> bench_mode;
  std::string target_chip = "A5";
  OptimizeTarget optimize_target = OptimizeTarget::kernel;
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_cann_ext_api = false;
  // The preflight verdict: `needs-prepare` or `needs-repair`.
  std::string baseline_state;
  // The user's instructions; see baseline_base_prompt.
  std::optional<std::string> base_prompt;
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
};

std::string build_optimize_baseline_prompt(const OptimizeBaselinePromptInput& input);

// The user's instructions for the baseline prompt: the --prompt text trimmed
// (absent when blank); without one, whatever follows the first "Additional
// user instructions:" in the request's prompt, trimmed, or absent.
std::optional<std::string> baseline_base_prompt(const std::optional<std::string>& user_prompt,
                                                const std::string& request_prompt);

// The lines a base prompt contributes: from its line "Additional user
// instructions:" on, or that heading and the whole trimmed text when it has
// no such line; trailing empty lines dropped. Nothing for an empty text.
std::vector<std::string> extract_user_instruction_lines(const std::optional<std::string>& base_prompt);

}  // namespace opforge
