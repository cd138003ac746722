#pragma once
// The text of the temporary guidance file (AGENTS.md, CLAUDE.md) an optimize
// run places in the workspace: the fixed orchestration lines and the blocks
// of prompt lines the caller builds for the run.
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/optimize_modes.hpp"

namespace opforge {

enum class GuidanceTemplate {
  shared,       // supervised runs
  round_gated,  // checked runs
};

// Prompt line groups the guidance file embeds. They come from the optimize
// prompt builders; this file only places them.
struct GuidanceLineGroups {
  std::vector<std::string> layered_analysis;  // with the scope "each round"
  std::vector<std::string> subagent_recommendations;
  // Empty without a knowledge skill.
  std::vector<std::string> high_priority_reminders;
  std::vector<std::string> compiler_source_analysis;
  std::vector<std::string> cann_ext_api;
};

struct GuidanceContent {
  OptimizeTarget target = OptimizeTarget::kernel;
  bool subagent_enabled = false;
  GuidanceLineGroups lines;
};

std::string render_guidance_text(GuidanceTemplate kind, std::string_view guidance_filename,
                                 const GuidanceContent& content, bool include_supervisor_handoff = false);

// Whether `text` opens with the header of either template for this file name:
// a file an earlier run wrote and never restored.
bool is_generated_guidance_text(std::string_view text, std::string_view guidance_filename);

}  // namespace opforge
