#include "opforge/skills/skill_staging.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

constexpr const char* kRunEval = "triton-npu-run-eval";
constexpr const char* kOptimizeKnowledge = "triton-npu-optimize-knowledge";

CommandKind single_workspace_kind(CommandKind kind) {
  switch (kind) {
    case CommandKind::GEN_EVAL_BATCH: return CommandKind::GEN_EVAL;
    case CommandKind::CONVERT_BATCH: return CommandKind::CONVERT;
    case CommandKind::OPTIMIZE_BATCH: return CommandKind::OPTIMIZE;
    default: return kind;
  }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::map<CommandKind, StageRule>& stage_rules() {
  static const std::map<CommandKind, StageRule> rules = [] {
    const std::vector<std::string> log_check = {
        "+triton-npu-optimize-knowledge", "+triton-npu-optimize-submit-baseline",
        "+triton-npu-optimize-submit-round"};
    return std::map<CommandKind, StageRule>{
        {CommandKind::GEN_EVAL,
         {{"+triton-npu-gen-eval-suite", "+triton-npu-gen-test", "+triton-npu-gen-bench",
           "+triton-npu-run-eval", "+triton-npu-repair-guide"}}},
        {CommandKind::GEN_TEST,
         {{"+triton-npu-gen-test", "+triton-npu-run-eval", "+triton-npu-repair-guide"}}},
        {CommandKind::GEN_BENCH,
         {{"+triton-npu-gen-bench", "+triton-npu-run-eval", "+triton-npu-repair-guide"}}},
        {CommandKind::CONVERT,
         {{"+triton-npu-convert-pytorch-operator", "+triton-npu-gen-test", "+triton-npu-run-eval",
           "+triton-npu-repair-guide"}}},
        {CommandKind::LOG_CHECK, {log_check}},
        {CommandKind::LOG_CHECK_BATCH, {log_check}},
        {CommandKind::REPORT, {{"+triton-npu-report"}}},
        {CommandKind::OPTIMIZE,
         {{"+triton-npu-optimize", "+triton-npu-optimize-knowledge",
           "+triton-npu-prepare-optimize-baseline", "+triton-npu-gen-test",
           "+triton-npu-gen-bench", "+triton-npu-run-eval",
           "+triton-npu-optimize-submit-baseline", "+triton-npu-optimize-submit-round",
           "+triton-npu-optimize-start-round", "+triton-npu-profile-operator",
           "+triton-npu-analyze-round-performance", "+triton-npu-analyze-ir",
           "+triton-npu-analyze-compiler-source", "+triton-npu-repair-guide"}}},
    };
  }();
  return rules;
}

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
  kind = single_workspace_kind(kind);
  const auto& rules = stage_rules();
  const auto rule = rules.find(kind);
  if (rule == rules.end()) return {};

  StagedSkills result;
  result.names = evaluate_stage_directives(rule->second.directives);
  const bool optimize_with_names = kind == CommandKind::OPTIMIZE && result.names.has_value();
  if (optimize_with_names) {
    auto& names = *result.names;
    if (options.optimize_target == OptimizeTarget::operator_ && !contains(names, "torch-npu-optimize-knowledge")) {
      names.push_back("torch-npu-optimize-knowledge");
    }
    if (options.enable_cann_ext_api && !contains(names, "triton-npu-cann-ext-api-patterns")) {
      names.push_back("triton-npu-cann-ext-api-patterns");
    }
  }

  std::map<std::string, std::string> sources;
  if (options.enable_mcp && result.names && contains(*result.names, kRunEval)) {
    sources[kRunEval] = "triton-npu-run-eval-mcp";
  }
  if (optimize_with_names && contains(*result.names, kOptimizeKnowledge)) {
    const auto& version = options.optimize_knowledge_version;
    if (version == "v2") sources[kOptimizeKnowledge] = "triton-npu-optimize-knowledge-v2";
    if (version == "v3") sources[kOptimizeKnowledge] = "triton-npu-optimize-knowledge-v3";
  }
  if (!sources.empty()) result.sources = std::move(sources);
  return result;
}

}  // namespace opforge
