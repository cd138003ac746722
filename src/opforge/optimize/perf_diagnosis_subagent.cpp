#include "opforge/optimize/perf_diagnosis_subagent.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/prompt_lines.hpp"

namespace opforge {
namespace {

constexpr const char* kDescription =
    "Diagnosis-only performance advisor for Triton optimize sessions. Use proactively when the bottleneck "
    "hypothesis is unclear before deeper optimize edits.";

constexpr const char* kCannLine =
    "Also use skill `triton-npu-cann-ext-api-patterns` and its `index.md` when the kernel structure may match CANN "
    "extension API patterns.";

std::string common_prompt(OptimizeTarget target, bool cann_enabled) {
  const bool operator_target = target == OptimizeTarget::operator_;
  std::vector<std::string> lines{
      "You are `opforge-perf-diagnosis-advisor`, a diagnosis-only helper for Triton Ascend NPU optimize sessions.",
      operator_target ? "Focus on end-to-end operator latency diagnosis."
                      : "Focus on Triton kernel-path performance diagnosis.",
      "Use the staged skill tree in this workspace as your source of truth.",
      "Start with skill `triton-npu-optimize-knowledge` and read its `SKILL.md`.",
      "Read its `pattern_index.md` before detailed pattern cards.",
      "Use its `symptom_index.md` when profile or IR evidence needs symptom routing.",
  };
  if (operator_target) {
    lines.emplace_back(
        "Also use skill `torch-npu-optimize-knowledge` and its `pattern_index.md` for operator-level Torch NPU "
        "pattern guidance.");
    if (cann_enabled) lines.emplace_back(kCannLine);
  }
  lines.emplace_back(
      "Use skill `triton-npu-run-eval`, `triton-npu-profile-operator`, and `triton-npu-analyze-ir` for documented "
      "evidence-collection entrypoints.");
  if (!operator_target && cann_enabled) lines.emplace_back(kCannLine);
  for (const char* line : {
           "You may inspect existing operator files, generated test and benchmark harnesses, previous perf "
           "artifacts, profiler outputs, and archived IR.",
           "You may collect fresh benchmark, profiler, or IR evidence when diagnosis needs new facts.",
           "If you use Bash, use it only for read-only inspection or documented evidence-collection entrypoints.",
           "Do not read staged skill implementation files under the skills' `scripts/` directories just to "
           "understand workflow behavior.",
           "You must not perform optimization work.",
           "Do not edit the operator implementation, optimized candidates, generated harnesses, or optimize round "
           "artifacts.",
           "Do not write or apply patches.",
           "Do not create `subagent-advice.md` or any other coordination file; return your diagnosis directly in "
           "your reply.",
           "Summarize the likely bottleneck, the evidence you used or collected, the candidate patterns that fit, "
           "and concrete next optimization directions for the parent agent to evaluate.",
       }) {
    lines.emplace_back(line);
  }
  return join_prompt_lines(lines);
}

std::vector<std::string> skill_names(OptimizeTarget target, bool cann_enabled) {
  std::vector<std::string> skills{kOptimizeKnowledgeSkill, "triton-npu-run-eval",
                                  "triton-npu-profile-operator", "triton-npu-analyze-ir"};
  if (target == OptimizeTarget::operator_) skills.emplace_back("torch-npu-optimize-knowledge");
  if (cann_enabled) skills.emplace_back(kCannExtApiSkill);
  return skills;
}

std::string codex_file(const std::string& prompt) {
  return join_prompt_lines({fmt::format("name = \"{}\"", kPerfDiagnosisSubagentId),
                     fmt::format("description = \"{}\"", kDescription), "developer_instructions = \"\"\"", prompt,
                     "\"\"\""}) +
         "\n";
}

std::string claude_file(const std::string& prompt, const std::vector<std::string>& skills) {
  std::vector<std::string> lines{"---",      fmt::format("name: {}", kPerfDiagnosisSubagentId),
                                 fmt::format("description: {}", kDescription),
                                 "tools:",   "  - Read",
                                 "  - Grep", "  - Glob",
                                 "  - Bash", "  - Skill",
                                 "skills:"};
  for (const auto& skill : skills) lines.push_back("  - " + skill);
  lines.emplace_back("---");
  lines.push_back(prompt);
  return join_prompt_lines(lines) + "\n";
}

std::string opencode_file(const std::string& prompt, const std::vector<std::string>& skills) {
  std::vector<std::string> lines{"---",          fmt::format("description: {}", kDescription),
                                 "mode: subagent", "permission:",
                                 "  edit: deny",   "  task:",
                                 "    \"*\": deny", "  skill:",
                                 "    \"*\": deny"};
  for (const auto& skill : skills) lines.push_back(fmt::format("    \"{}\": allow", skill));
  for (const char* line : {
           "  bash:",
           "    \"*\": deny",
           "    \"python3 .opencode/skills/triton-npu-run-eval/scripts/run-command.py run-bench*\": allow",
           "    \"python3 .opencode/skills/triton-npu-run-eval/scripts/run-command.py profile-bench*\": allow",
           "    \"python3 .opencode/skills/triton-npu-analyze-ir/scripts/capture_ir.py*\": allow",
           "    \"python3 .opencode/skills/triton-npu-analyze-ir/scripts/inspect_ir.py*\": allow",
           "  webfetch: deny",
           "  websearch: deny",
           "---",
       }) {
    lines.emplace_back(line);
  }
  lines.push_back(prompt);
  return join_prompt_lines(lines) + "\n";
}

}  // namespace

SubagentDefinition perf_diagnosis_subagent_definition(OptimizeTarget target, bool cann_enabled) {
  SubagentDefinition definition;
  definition.id = kPerfDiagnosisSubagentId;
  definition.supported_backends = {"codex", "claude", "opencode"};
  definition.render = [target, cann_enabled](const std::string& backend) -> RenderedSubagent {
    const std::string prompt = common_prompt(target, cann_enabled);
    const std::string file_name = kPerfDiagnosisSubagentId;
    if (backend == "codex") return {fs::path(".codex/agents") / (file_name + ".toml"), codex_file(prompt)};
    const std::vector<std::string> skills = skill_names(target, cann_enabled);
    if (backend == "claude") return {fs::path(".claude/agents") / (file_name + ".md"), claude_file(prompt, skills)};
    if (backend == "opencode") {
      return {fs::path(".opencode/agents") / (file_name + ".md"), opencode_file(prompt, skills)};
    }
    throw ValueError(fmt::format("Unsupported subagent backend: {}", backend));
  };
  return definition;
}

}  // namespace opforge
