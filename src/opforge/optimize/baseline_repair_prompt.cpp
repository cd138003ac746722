/*
 * Builds the prompt for the invocation that repairs baseline/ and picks out the user instructions
 * it carries. baseline_base_prompt chooses where the instructions come from.
 * extract_user_instruction_lines turns them into lines headed by the instructions heading.
 * build_optimize_baseline_prompt places those lines between the session facts and the closing
 * directions, then joins everything.
 */
#include "opforge/optimize/baseline_repair_prompt.hpp"

#include <fmt/format.h>

#include "opforge/core/paths.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/optimize/prompt_lines.hpp"

namespace opforge {
namespace {

constexpr std::string_view kUserInstructionsHeading = "Additional user instructions:";

// Splits on '\n' and drops one trailing '\r' per line. "a\r\nb\n" gives {"a", "b", ""}, and an
// empty text gives one empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // When no newline is left, npos as the count takes the rest of the text.
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> baseline_base_prompt(const std::optional<std::string>& user_prompt,
                                                const std::string& request_prompt) {
  // A given --prompt always wins, even a blank one: blank yields absent, and the request prompt is
  // not consulted.
  if (user_prompt) {
    const std::string_view text = strip_text(*user_prompt);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  // Only the first occurrence of the heading counts, and the heading itself is dropped. "Do X.
  // Additional user instructions:  be fast " gives "be fast".
  const std::size_t heading = request_prompt.find(kUserInstructionsHeading);
  if (heading == std::string::npos) return std::nullopt;
  const std::string_view rest =
      strip_text(std::string_view(request_prompt).substr(heading + kUserInstructionsHeading.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::vector<std::string> extract_user_instruction_lines(const std::optional<std::string>& base_prompt) {
  if (!base_prompt || base_prompt->empty()) return {};
  const std::string_view trimmed = strip_text(*base_prompt);
  std::vector<std::string> lines = split_lines(trimmed);
  std::size_t first = 0;
  while (first < lines.size() && lines[first] != kUserInstructionsHeading) ++first;
  // With no heading line, the heading is prepended, so the result always starts with it.
  if (first == lines.size()) return {std::string(kUserInstructionsHeading), std::string(trimmed)};
  // Lines before the heading are dropped.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string build_optimize_baseline_prompt(const OptimizeBaselinePromptInput& input) {
  PromptLines lines = {
      "This invocation repairs the optimize baseline before the round loop begins.",
      fmt::format("Baseline preflight result: {}.", input.baseline_state),
      "",
      fmt::format("Operator input: {}", display_path(input.operator_path)),
  };
  if (input.test_mode) lines.push_back(fmt::format("Requested test mode: {}", test_mode_text(*input.test_mode)));
  if (input.bench_mode) {
    lines.push_back(fmt::format("Requested bench mode: {}", bench_mode_text(*input.bench_mode)));
  }
  // The remote root is printed only together with a remote target.
  if (input.remote) {
    lines.push_back(fmt::format("Remote execution target: {}", *input.remote));
    if (input.remote_workdir) lines.push_back(fmt::format("Remote execution root: {}", *input.remote_workdir));
  }
  lines.push_back(fmt::format("Target optimization scope for this optimize session: {}.",
                              optimize_target_text(input.optimize_target)));
  lines.push_back(fmt::format("Target chip for this optimize session: {}.", input.target_chip));
  append_lines(lines, compiler_source_analysis_lines(input.compiler_source_path, input.compiler_source_commit));
  append_lines(lines, cann_ext_api_lines(input.enable_cann_ext_api));
  const std::vector<std::string> instructions = extract_user_instruction_lines(input.base_prompt);
  // The blank separator is added only when there are instructions, so no empty gap appears without
  // them.
  if (!instructions.empty()) {
    lines.emplace_back("");
    append_lines(lines, instructions);
  }
  append_lines(lines, {
      "",
      "Repair or establish `baseline/` before the round loop begins.",
      "Use the staged `triton-npu-optimize-submit-baseline` skill to submit the baseline until it passes.",
      "Do not open a new optimization round yet.",
  });
  return join_prompt_lines(lines);
}

}  // namespace opforge
