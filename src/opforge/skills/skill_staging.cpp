/*
 * Turns a command's row of stage directives into the skill names to copy, then adds names and
 * alternate bundle folders chosen by the run options. `evaluate_stage_directives` applies "*",
 * "+name" and "-name" in order. `resolve_staged_skills` first replaces a command by the one its
 * row stages as, then adjusts the names and fills `sources`. `sources` maps a canonical name to a
 * variant folder.
 */
#include "opforge/skills/skill_staging.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "opforge/core/command_table.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

constexpr const char* kRunEval = "triton-npu-run-eval";
constexpr const char* kOptimizeKnowledge = "triton-npu-optimize-knowledge";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Example: {"+a", "+b", "-a"} gives ["b"]. Once any "*" appears, the result is absent (the whole
// bundle), even if "+c" follows, because `full_copy` is never reset.
std::optional<std::vector<std::string>> evaluate_stage_directives(
    const std::vector<std::string>& directives) {
  std::vector<std::string> selection;
  bool full_copy = false;
  for (const std::string& directive : directives) {
    if (directive == "*") {
      selection.clear();
      full_copy = true;
      continue;
    }
    // A bare "+" or "-", or a name without a leading sign, raises.
    if (directive.size() < 2 || (directive[0] != '+' && directive[0] != '-')) {
      throw ValueError(fmt::format("Invalid stage directive: '{}'", directive));
    }
    const std::string name = directive.substr(1);
    if (directive[0] == '+') {
      if (!contains(selection, name)) selection.push_back(name);
    } else {
      selection.erase(std::remove(selection.begin(), selection.end(), name), selection.end());
    }
  }
  if (full_copy) return std::nullopt;
  return selection;
}

StagedSkills resolve_staged_skills(CommandKind kind, const StageOptions& options) {
  // Only this reassignment makes a batch command use its target command's row; every lookup below
  // uses the new kind.
  kind = command_row(kind).stages_as.value_or(kind);
  const auto directives = command_row(kind).staged_skills;
  // An empty row returns a result whose names and sources are both absent.
  if (directives.empty()) return {};

  StagedSkills result;
  result.names =
      evaluate_stage_directives(std::vector<std::string>(directives.begin(), directives.end()));
  // The extra optimize skills are added only to an explicit list; when names are absent, the whole
  // bundle is staged anyway.
  const bool optimize_with_names = kind == CommandKind::OPTIMIZE && result.names.has_value();
  if (optimize_with_names) {
    auto& names = *result.names;
    // emplace_back: GCC 12 reports a false array-bounds on moving in a temporary.
    if (options.optimize_target == OptimizeTarget::operator_ && !contains(names, "torch-npu-optimize-knowledge")) {
      names.emplace_back("torch-npu-optimize-knowledge");
    }
    if (options.enable_cann_ext_api && !contains(names, "triton-npu-cann-ext-api-patterns")) {
      names.emplace_back("triton-npu-cann-ext-api-patterns");
    }
  }

  std::map<std::string, std::string> sources;
  // The key stays the canonical name, so the MCP variant is copied under "triton-npu-run-eval" in
  // the workspace.
  if (options.enable_mcp && result.names && contains(*result.names, kRunEval)) {
    sources[kRunEval] = "triton-npu-run-eval-mcp";
  }
  if (optimize_with_names && contains(*result.names, kOptimizeKnowledge)) {
    const auto& version = options.optimize_knowledge_version;
    // Any other version, "v1" or absent included, leaves the skill to its default bundle folder.
    if (version == "v2") sources[kOptimizeKnowledge] = "triton-npu-optimize-knowledge-v2";
    if (version == "v3") sources[kOptimizeKnowledge] = "triton-npu-optimize-knowledge-v3";
  }
  // An empty map is left out, so callers see absent rather than empty sources.
  if (!sources.empty()) result.sources = std::move(sources);
  return result;
}

}  // namespace opforge
