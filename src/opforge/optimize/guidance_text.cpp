/*
 * Builds the guidance markdown that an optimize run places in the workspace, and recognizes that
 * text when it is found again. render_guidance_text assembles a fixed header and rules that differ
 * between the shared and round-gated templates, adds blocks built from GuidanceContent, and joins
 * all the lines with newlines. is_generated_guidance_text matches the first three lines of that
 * output, so the two functions must agree on the title and heading layout.
 */
#include "opforge/optimize/guidance_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace opforge {
namespace {

constexpr const char* kSharedHeading = "## Opforge Optimize Orchestration";
constexpr const char* kRoundGatedHeading = "## Opforge Optimize Round Loop";

// Each line becomes "- line" plus a newline. An empty list gives an empty string, which render
// still surrounds with separator lines.
std::string bulleted(const std::vector<std::string>& lines) {
  std::string block;
  for (const auto& line : lines) block += "- " + line + "\n";
  return block;
}

std::string each_on_a_line(const std::vector<std::string>& lines) {
  std::string block;
  for (const auto& line : lines) block += line + "\n";
  return block;
}

std::string analysis_block(const GuidanceContent& content) {
  std::vector<std::string> lines = content.lines.layered_analysis;
  // The operator target adds a knowledge-skill line after the layered analysis lines. Subagent
  // lines come last, and only when subagents are enabled.
  if (content.target == OptimizeTarget::operator_) {
    lines.emplace_back(
        "Use the staged `torch-npu-optimize-knowledge` skill for Torch NPU and operator-level pattern references.");
  }
  if (content.subagent_enabled) {
    lines.insert(lines.end(), content.lines.subagent_recommendations.begin(),
                 content.lines.subagent_recommendations.end());
  }
  return bulleted(lines);
}

std::string high_priority_pattern_block(const GuidanceContent& content) {
  // With no reminders there is no block at all, not a header with nothing under it.
  if (content.lines.high_priority_reminders.empty()) return "";
  return "High-priority generic pattern reminders for this run:\n" + bulleted(content.lines.high_priority_reminders);
}

std::vector<std::string> target_guidance_lines(OptimizeTarget target) {
  if (target == OptimizeTarget::operator_) {
    return {
        "Target optimization scope: operator.",
        "Optimize end-to-end operator latency.",
        "You may improve wrapper logic, data movement, scheduling, pre-processing, post-processing, and kernel code "
        "in this session.",
        "Do not replace the Triton Ascend NPU computation path with a pure PyTorch rewrite.",
        "When reviewing performance, keep both kernel and total-op `compare-perf` views visible and treat total-op "
        "as the canonical session conclusion.",
    };
  }
  // Any target other than operator_ gets the kernel scope lines.
  return {
      "Target optimization scope: kernel.",
      "Optimize the Triton Ascend NPU kernel path itself.",
      "Do not replace the Triton Ascend NPU computation path with a pure PyTorch rewrite.",
      "When reviewing performance, prefer the kernel-oriented `compare-perf` view and record any fallback away "
      "from pure kernel results in `effective_metric_source`.",
  };
}

std::string compiler_source_block(const GuidanceContent& content) {
  return each_on_a_line(target_guidance_lines(content.target)) +
         each_on_a_line(content.lines.compiler_source_analysis);
}

}  // namespace

std::string render_guidance_text(GuidanceTemplate kind, std::string_view guidance_filename,
                                 const GuidanceContent& content, bool include_supervisor_handoff) {
  const bool shared = kind == GuidanceTemplate::shared;
  // The first three entries, the title, a blank line and the heading, are what
  // is_generated_guidance_text looks for. Changing them stops prepare from recognizing a leftover
  // generated file.
  std::vector<std::string> lines{
      fmt::format("# {}", guidance_filename),
      "",
      shared ? kSharedHeading : kRoundGatedHeading,
      "",
      shared ? "This workspace is under optimize orchestration." : "This workspace is under an optimize round loop.",
      "",
      "IMPORTANT:",
      "    - Use `triton-npu-optimize-submit-baseline` skill to submit the initial baseline.",
      "    - Use `triton-npu-optimize-start-round` skill to start a new optimization round.",
      "    - Use `triton-npu-optimize-submit-round` skill to submit each complete optimization round.",
      "",
      "- Read files cautiously. Do not read unrelated files speculatively or just in case.",
      "- Prefer the smallest source that can unblock the next decision.",
      "- Follow the user's instructions strictly.",
      "Use the staged workspace skills as the workflow source of truth.",
      "Invocation-specific behavior comes from the launch prompt.",
      shared ? "Use `.opforge/supervisor-report.md` as the supervisor audit report file when supervised mode is "
               "active."
             : "The CLI will inject previous round validation results directly into the next worker prompt when "
               "another round is needed.",
      "Treat `baseline/` as the canonical optimize baseline.",
      "Use `compare-perf` as the authoritative source for round performance summaries.",
  };
  if (!shared) lines.emplace_back("");
  // Each non-empty block already ends in a newline, so the join adds one more. For example, "-
  // a\n", "" and "- b\n" join into "- a\n\n\n- b\n", leaving two blank lines between blocks.
  for (std::string block : {analysis_block(content), std::string(), high_priority_pattern_block(content),
                            std::string(), compiler_source_block(content), std::string(),
                            each_on_a_line(content.lines.cann_ext_api)}) {
    lines.push_back(std::move(block));
  }
  if (include_supervisor_handoff) {
    lines.emplace_back("");
    lines.emplace_back("Use `.opforge/supervisor-report.md` as the supervisor audit report file.");
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  // Only the handoff ending gets a closing newline; otherwise the text ends with whatever the last
  // block ends with.
  if (include_supervisor_handoff) text += "\n";
  return text;
}

bool is_generated_guidance_text(std::string_view text, std::string_view guidance_filename) {
  for (const char* heading : {kSharedHeading, kRoundGatedHeading}) {
    // For AGENTS.md, the text must start with "# AGENTS.md", a blank line and one of the two
    // headings. A CLAUDE.md title checked under the name AGENTS.md does not match.
    if (text.starts_with(fmt::format("# {}\n\n{}\n", guidance_filename, heading))) return true;
  }
  return false;
}

}  // namespace opforge
