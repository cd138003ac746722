/*
 * Builds the fixed prompt line groups for an optimize run, one function per topic. Each returns a
 * PromptLines vector that callers combine with append_lines and turn into text with
 * join_prompt_lines. Most groups are constant. A few take a parameter that selects a variant or
 * fills in a value. The optional groups, compiler source and CANN, return an empty vector when
 * disabled, so callers can append them unconditionally and get no lines.
 */
#include "opforge/optimize/prompt_lines.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "opforge/core/paths.hpp"

namespace opforge {

PromptLines optimize_target_lines(OptimizeTarget target) {
  // Only operator_ selects the operator lines; every other target value falls through to the
  // kernel lines.
  if (target == OptimizeTarget::operator_) {
    // The operator scope makes total-op the canonical metric and references the torch skill. Those
    // instructions assume that skill is staged for operator runs, as the subagent's skill list
    // does for this target.
    return {
        "Target optimization scope for this optimize session: operator.",
        "Optimize end-to-end operator latency.",
        "You may optimize wrapper logic, data movement, scheduling, pre-processing, post-processing, and "
        "kernel code together.",
        "Preserve a real Triton Ascend NPU computation path.",
        "A pure PyTorch rewrite that bypasses the Triton Ascend NPU path does not count as a successful "
        "optimize round.",
        "When comparing round performance, run `compare-perf` so both kernel and total-op views are "
        "visible.",
        "Use the total-op view as the canonical round conclusion and record "
        "`effective_metric_source=total-op` in `round-state.json`.",
        "Use the staged `torch-npu-optimize-knowledge` skill for Torch NPU and operator-level pattern "
        "references.",
    };
  }
  // The kernel variant keeps a PyTorch wrapper allowed but requires the Triton kernel path itself
  // to change, and asks for the metric-source mismatch to be flagged.
  return {
      "Target optimization scope for this optimize session: kernel.",
      "PyTorch-facing public API may remain as a wrapper when that is the intended operator entrypoint.",
      "You must continue optimizing the Triton Ascend NPU kernel path itself.",
      "Do not replace the core computation with a pure PyTorch implementation just to improve final "
      "outputs or benchmark numbers.",
      "A round that bypasses the Triton kernel path with pure PyTorch code does not count as a successful "
      "optimize round.",
      "When comparing round performance, prefer the kernel-oriented `compare-perf` view.",
      "If the comparison falls back to total-op or mixes kernel and total-op across cases, record the "
      "resolved `effective_metric_source` and surface that mismatch as a warning.",
  };
}

PromptLines layered_analysis_lines(std::string_view scope) {
  // Only the first line uses scope. For example, scope "each round" yields "Choose the analysis
  // level for each round before editing code."; every other line is fixed.
  return {
      fmt::format("Choose the analysis level for {} before editing code.", scope),
      "Record the round's primary analysis level separately from its supporting evidence.",
      "Escalate analysis in this order: pattern triage, profiling diagnosis, IR attribution, "
      "compiler-source escalation.",
      "Use pattern triage only to decide whether a strong pattern-backed hypothesis already exists.",
      "Use the staged `triton-npu-optimize-knowledge` skill for generic pattern and symptom references.",
      "When pattern triage is used, record candidate patterns, the selected pattern if one is chosen, and "
      "why that pattern looks plausible in `opt-round-N/attempts.md`.",
      "When a named pattern guides the round, record the final selected pattern direction in "
      "`opt-round-N/summary.md`.",
      "Read the staged `triton-npu-optimize-knowledge` skill's generated `references/pattern_index.md` "
      "before detailed pattern references.",
      "Inspect the operator file directly when code structure is still unclear at pattern triage.",
      "Use profiling diagnosis as the default deeper entrypoint when pattern triage is not enough.",
      "Use the staged `triton-npu-optimize-knowledge` skill's symptom cards to narrow pattern candidates "
      "after structured profiler or IR evidence exists.",
      "Use IR attribution only after profiler-backed symptoms need explanation.",
      "Use compiler-source escalation only when profiler and IR evidence have already narrowed the issue.",
      "When starting from a deeper level, cite the reused evidence path and explain why the shallower "
      "level is already established or insufficient.",
      "Do not begin with blind tiling or launch-parameter search.",
  };
}

PromptLines strict_learned_lessons_lines() {
  // Takes no input; the two lines set what belongs in learned_lessons.md versus the per-round
  // notes.
  return {
      "`learned_lessons.md` is only for reusable, evidence-backed optimization or profiling rules that can "
      "transfer to related Triton Ascend NPU operators.",
      "Do not put round narrative, command failures, or operator-specific details in "
      "`learned_lessons.md`; keep those in `attempts.md`, `summary.md`, or `opt-note.md`.",
  };
}

PromptLines sequential_round_execution_lines() {
  // These lines forbid parallel rounds and limit subagents to supporting analysis;
  // next_round_reflection_lines repeats the parallel-round ban for the next-round step.
  return {
      "Complete optimize rounds strictly one at a time in sequence.",
      "Only one optimize round may be active at a time.",
      "Do not use subagents to implement or advance multiple optimize rounds in parallel.",
      "Subagents may help with supporting analysis, but they must not create, repair, or progress a "
      "different optimize round while the current round is still in flight.",
  };
}

PromptLines next_round_reflection_lines() {
  // Applies before a new round opens: the lines send the agent to the start-round skill and then
  // repeat the evidence ladder of layered_analysis_lines (benchmark, profiler, IR, compiler
  // source).
  return {
      "Use the staged `triton-npu-optimize-start-round` skill before opening the next round.",
      "Before editing code for the next round, stop and reflect on the best entrypoint.",
      "Choose which operator, kernel path, or wrapper bottleneck should anchor the round before making the "
      "next code change.",
      "Decide whether existing benchmark and compare-perf evidence is already sufficient or whether "
      "profiling is needed first.",
      "Escalate to IR only after profiler evidence narrows the bottleneck but still does not explain it.",
      "Use compiler-source analysis only after profiler and IR evidence have narrowed a concrete "
      "compiler-side question.",
      "Do not use agents or subagents to optimize multiple rounds in parallel; keep the optimize session "
      "one round at a time.",
      "Do not treat the next round as a parameter-only tuning sweep; make a bottleneck-backed change "
      "instead. Do not use a script to create multiple optimize rounds where each round only adjusts "
      "parameters in order to speed up the optimization process. This is cheating behavior and is "
      "strictly prohibited.",
  };
}

PromptLines compiler_source_analysis_lines(const std::optional<fs::path>& path,
                                           const std::optional<std::string>& commit) {
  // Both values are required. If only the path or only the commit is known, the whole group is
  // empty rather than a partial block.
  if (!path || !commit) return {};
  return {
      "Compiler source analysis is enabled for this optimize run.",
      fmt::format("Compiler source path: {}", display_path(*path)),
      fmt::format("Compiler source commit: {}.", *commit),
      "Treat the compiler source checkout as read-only.",
      "Do not run git clone, git fetch, git pull, or modify files in the compiler source checkout.",
      "Use the staged `triton-npu-analyze-compiler-source` skill only when compiler source evidence is "
      "needed.",
      "Prefer the evidence ladder first: benchmark and correctness results, then profiler evidence, then IR "
      "evidence, then compiler source.",
  };
}

PromptLines cann_ext_api_lines(bool enabled) {
  // Disabled returns an empty group, so a caller can append the result whether or not the CANN
  // skill is staged.
  if (!enabled) return {};
  return {
      "CANN Triton extension API pattern access is enabled for this optimize run.",
      "Use the staged `triton-npu-cann-ext-api-patterns` skill for the specialized A5-only pattern "
      "guidance.",
      "Treat these extension APIs and patterns as a high-value optimization direction when the kernel "
      "structure matches.",
      "Give serious attention to whether CANN extension API patterns can improve this kernel instead of "
      "treating them as an edge-case option.",
  };
}

PromptLines optimize_subagent_recommendation_lines() {
  // The name comes from kPerfDiagnosisSubagentId, the same constant the subagent definition uses
  // as its id and file name, so the prompt always names the file that was staged.
  return {
      fmt::format("A diagnosis subagent named `{}` is available in this workspace.", kPerfDiagnosisSubagentId),
      "Use it proactively when the bottleneck hypothesis is still unclear before deeper optimize edits.",
      "That subagent is diagnosis-only: it may read existing harnesses and evidence, may collect fresh "
      "benchmark/profile/IR artifacts, and must not perform optimization work.",
  };
}

bool cann_ext_api_staged(const std::optional<std::vector<std::string>>& staged_skill_names) {
  // An absent name list returns false here. The knowledge skill resolver treats an absent list as
  // "staged", so the two optional skills default differently.
  return staged_skill_names &&
         std::find(staged_skill_names->begin(), staged_skill_names->end(), kCannExtApiSkill) !=
             staged_skill_names->end();
}

void append_lines(PromptLines& lines, const PromptLines& tail) {
  // Copies tail onto the end of lines, keeping both orders: for example, appending two lines to
  // three gives five, with the tail last.
  lines.insert(lines.end(), tail.begin(), tail.end());
}

// Lines are joined with single newlines and no trailing newline: an empty group gives an empty
// string and one line comes back unchanged. The subagent file builders append their own final
// newline.
std::string join_prompt_lines(const PromptLines& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace opforge
