#pragma once
// The fixed line groups that optimize prompts and the optimize guidance file
// are assembled from. Each group is an ordered list of lines; a group that
// does not apply is empty, so callers can append it unconditionally.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/optimize_modes.hpp"
#include "opforge/optimize/perf_diagnosis_subagent.hpp"  // kPerfDiagnosisSubagentId

namespace opforge {

namespace fs = std::filesystem;

using PromptLines = std::vector<std::string>;

inline constexpr const char* kOptimizeKnowledgeSkill = "triton-npu-optimize-knowledge";
inline constexpr const char* kCannExtApiSkill = "triton-npu-cann-ext-api-patterns";

// What the session optimizes and how its rounds are judged.
PromptLines optimize_target_lines(OptimizeTarget target);

// How deep to analyse before editing; `scope` is "the round" in prompts and
// "each round" in the guidance file.
PromptLines layered_analysis_lines(std::string_view scope);

// What belongs in learned_lessons.md and what does not.
PromptLines strict_learned_lessons_lines();

// One round at a time, never rounds in parallel.
PromptLines sequential_round_execution_lines();

// The pause before the next round is opened.
PromptLines next_round_reflection_lines();

// Empty unless both the checkout path and its commit are known.
PromptLines compiler_source_analysis_lines(const std::optional<fs::path>& path,
                                           const std::optional<std::string>& commit);

// Empty unless the CANN extension API patterns are enabled.
PromptLines cann_ext_api_lines(bool enabled);

// Only for sessions that stage the perf-diagnosis subagent.
PromptLines optimize_subagent_recommendation_lines();

// The CANN lines apply exactly when their pattern skill is staged.
bool cann_ext_api_staged(const std::optional<std::vector<std::string>>& staged_skill_names);

// Appends `tail` to `lines`.
void append_lines(PromptLines& lines, const PromptLines& tail);

// The lines joined by single newlines, no newline after the last.
std::string join_prompt_lines(const PromptLines& lines);

}  // namespace opforge
