#pragma once
// Which skills of the bundle a command stages into its workspace (its row's
// directives), and from which bundle folder each one is copied. A staged
// skill always keeps its canonical name in the workspace; variants are
// reached through the sources.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/command_kind.hpp"
#include "opforge/core/optimize_modes.hpp"

namespace opforge {

// Evaluates "*", "+name" and "-name" directives in order. Absent means the
// whole bundle. Raises ValueError for a malformed directive.
std::optional<std::vector<std::string>> evaluate_stage_directives(
    const std::vector<std::string>& directives);

struct StageOptions {
  // Optimize knowledge version: "v1", "v2", "v3" or absent.
  std::optional<std::string> optimize_knowledge_version;
  OptimizeTarget optimize_target = OptimizeTarget::kernel;
  bool enable_cann_ext_api = false;
  bool enable_mcp = false;
};

struct StagedSkills {
  // Absent: every skill folder of the bundle.
  std::optional<std::vector<std::string>> names;
  // Staged name -> bundle folder; absent rather than empty.
  std::optional<std::map<std::string, std::string>> sources;
};

// A batch command resolves as the command its row stages as.
StagedSkills resolve_staged_skills(CommandKind kind, const StageOptions& options = {});

}  // namespace opforge
