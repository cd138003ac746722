#pragma once
// The generic optimize knowledge skill of a run: which bundle folder serves
// it, and the high-priority pattern reminders its catalog script gives.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// The bundle folder staged as `triton-npu-optimize-knowledge` (a -v2/-v3
// variant when the sources map it there), or absent when a staged name list
// leaves the skill out. FileNotFoundError "Selected optimize knowledge skill
// does not exist: {path}" when that folder is not in `skills_dir`.
std::optional<std::string> resolve_generic_optimize_knowledge_skill_name(
    const std::optional<std::vector<std::string>>& staged_skill_names,
    const std::optional<std::map<std::string, std::string>>& staged_skill_sources,
    const fs::path& skills_dir);

// The same against the application's skill bundle.
std::optional<std::string> resolve_generic_optimize_knowledge_skill_name(
    const std::optional<std::vector<std::string>>& staged_skill_names,
    const std::optional<std::map<std::string, std::string>>& staged_skill_sources);

// The reminder lines of the skill's high-priority pattern cards, from its
// script `pattern_catalog`, each item as text, in order. FileNotFoundError
// when the patterns directory is missing; RuntimeError when the catalog
// lacks build_high_priority_reminder_lines.
std::vector<std::string> build_high_priority_pattern_reminder_lines(const std::string& skill_name,
                                                                    const fs::path& skills_dir);
std::vector<std::string> build_high_priority_pattern_reminder_lines(const std::string& skill_name);

}  // namespace opforge
