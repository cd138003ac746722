/*
 * Picks the bundle folder serving the generic optimize knowledge skill and asks that skill's
 * pattern catalog script for high-priority reminder lines. The resolver applies three checks in
 * order: the staged name list, then the staged source mapping, then a required folder under
 * skills_dir. The reminder builder checks the patterns directory and the catalog function before
 * calling the function with the patterns path. Each pair of overloads differs only in defaulting
 * skills_dir to skills_root().
 */
#include "opforge/optimize/knowledge_skill.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/python_repr.hpp"
#include "opforge/optimize/prompt_lines.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

// The catalog function name is checked for before the call and then called by the same name, so
// both uses must stay in step.
constexpr const char* kCatalogFunction = "build_high_priority_reminder_lines";
// Reading a handful of Markdown cards; anything near this is a broken script.
constexpr Seconds kCatalogCallLimit{60};

}  // namespace

std::optional<std::string> resolve_generic_optimize_knowledge_skill_name(
    const std::optional<std::vector<std::string>>& staged_skill_names,
    const std::optional<std::map<std::string, std::string>>& staged_skill_sources,
    const fs::path& skills_dir) {
  // An absent name list places no restriction, and the skill counts as staged. A present list
  // without the skill name, including an empty list, returns nullopt without touching the
  // filesystem.
  if (staged_skill_names && std::find(staged_skill_names->begin(), staged_skill_names->end(),
                                      kOptimizeKnowledgeSkill) == staged_skill_names->end()) {
    return std::nullopt;
  }
  std::string name = kOptimizeKnowledgeSkill;
  // The sources map a staged name to the bundle folder that backs it. Without an entry, the folder
  // keeps the default skill name.
  if (staged_skill_sources) {
    if (const auto source = staged_skill_sources->find(name); source != staged_skill_sources->end()) {
      name = source->second;
    }
  }
  const fs::path folder = skills_dir / name;
  std::error_code error;
  // fs::exists with an error_code yields false on error, so an unreadable folder is reported as
  // missing too. A plain file of that name passes this check.
  if (!fs::exists(folder, error)) {
    throw FileNotFoundError(
        fmt::format("Selected optimize knowledge skill does not exist: {}", display_path(folder)));
  }
  return name;
}

std::optional<std::string> resolve_generic_optimize_knowledge_skill_name(
    const std::optional<std::vector<std::string>>& staged_skill_names,
    const std::optional<std::map<std::string, std::string>>& staged_skill_sources) {
  return resolve_generic_optimize_knowledge_skill_name(staged_skill_names, staged_skill_sources,
                                                       skills_root());
}

std::vector<std::string> build_high_priority_pattern_reminder_lines(const std::string& skill_name,
                                                                    const fs::path& skills_dir) {
  const fs::path skill_dir = skills_dir / skill_name;
  const fs::path patterns_dir = skill_dir / "references" / "patterns";
  std::error_code error;
  if (!fs::exists(patterns_dir, error)) {
    throw FileNotFoundError(fmt::format("Pattern directory does not exist: {}", display_path(patterns_dir)));
  }
  const fs::path catalog = skill_dir / "scripts" / "pattern_catalog.py";
  // Checking first turns a catalog without the function into a RuntimeError naming the skill,
  // instead of a failure from inside the call.
  if (!skill_has_function(catalog, kCatalogFunction)) {
    throw RuntimeError(fmt::format("Skill {} pattern catalog does not expose {}", skill_name, kCatalogFunction));
  }
  // The function receives a single-element argument list holding the display form of the patterns
  // path, and the call is bounded by kCatalogCallLimit.
  const Json value =
      call_skill_function(catalog, kCatalogFunction, Json::array({display_path(patterns_dir)}), kCatalogCallLimit);
  // Any non-list result, such as null or an object, raises TypeError naming the JSON type it got.
  if (!value.is_array()) {
    throw TypeError(fmt::format("Skill {} pattern catalog returned {} instead of a list of lines", skill_name,
                                value.type_name()));
  }
  std::vector<std::string> lines;
  lines.reserve(value.size());
  // Items are converted one by one in the order the script returned them; non-string items are
  // converted too.
  for (const Json& item : value) lines.push_back(python_str(item));
  return lines;
}

std::vector<std::string> build_high_priority_pattern_reminder_lines(const std::string& skill_name) {
  return build_high_priority_pattern_reminder_lines(skill_name, skills_root());
}

}  // namespace opforge
