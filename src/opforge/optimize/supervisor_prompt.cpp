#include "opforge/optimize/supervisor_prompt.hpp"

#include <fmt/format.h>

#include "opforge/core/paths.hpp"
#include "opforge/optimize/prompt_lines.hpp"

namespace opforge {

std::string build_optimize_supervisor_prompt(const OptimizeSupervisorPromptInput& input) {
  PromptLines lines = {
      "This invocation is the optimize supervisor pass.",
      "This invocation is an audit and handoff pass, not a new optimization round.",
      fmt::format("Target optimization scope for this optimize session: {}.",
                  optimize_target_text(input.optimize_target)),
      fmt::format("Read `{}/opt-note.md` before acting.", display_path(input.workspace)),
  };
  if (!input.latest_round_dir) return join_prompt_lines(lines);

  const bool operator_target = input.optimize_target == OptimizeTarget::operator_;
  lines.push_back(fmt::format("Read `{}` before acting.", display_path(*input.latest_round_dir)));
  if (input.follow_up_summary) {
    lines.emplace_back("Read this CLI round follow-up summary before auditing the round:");
    lines.push_back(*input.follow_up_summary);
  }
  append_lines(lines, {
      "Apply only metadata repairs derived from existing facts.",
      "Use only existing `compare-perf` results when auditing or restating performance conclusions.",
      "Read the staged `triton-npu-optimize`, `triton-npu-prepare-optimize-baseline`, "
      "`triton-npu-optimize-submit-baseline`, `triton-npu-optimize-submit-round`, and "
      "`triton-npu-optimize-start-round` skills as the workflow contract that the worker round was "
      "supposed to follow.",
      "Audit the worker against this analysis ladder: pattern triage, profiling diagnosis, IR attribution, "
      "compiler-source escalation.",
      "Require the recorded analysis level, escalation reason, and cited evidence path to agree with the "
      "round artifacts.",
      "Read the latest `opt-round-N/attempts.md`, `summary.md`, and `round-state.json` before deciding "
      "anything.",
      "Read existing benchmark, profiler, and IR artifacts only when they already exist and are needed to "
      "verify the worker's recorded claims.",
      operator_target ? "Accept valid whole-operator restructuring when the optimize target is operator."
                      : "Keep kernel-path-focused intent when the optimize target is kernel.",
      operator_target
          ? "Audit operator-target rounds against the total-op conclusion while still reading the kernel "
            "view as supporting diagnosis."
          : "Allow fallback-driven rounds to pass when their recorded `effective_metric_source` is "
            "`total-op` or `mixed`, but require that mismatch to be called out as a warning.",
      "Reject rounds that preserve only the public API shape but replace the Triton kernel path with pure "
      "PyTorch computation.",
      "Write `.opforge/supervisor-report.md` with a `Status:` line and a `Blocking issues:` line.",
      "Use only these supervisor statuses: `pass` or `fail`.",
      "The CLI will read that supervisor report and pass the relevant continuation context into any later "
      "worker invocation.",
      "The CLI decides whether another round is required from the round-loop policy; do not encode "
      "stop-versus-continue in the supervisor report.",
      "Do not edit the operator implementation.",
      "Do not perform open-ended optimization work.",
      "Do not fabricate missing correctness, benchmark, profiler, or IR evidence.",
      "Do not launch new profiler or IR collection from the supervisor pass.",
      "Do not silently promote an invalid round to current best.",
  });
  return join_prompt_lines(lines);
}

}  // namespace opforge
