#pragma once
// The prompt of the supervisor pass that audits a worker batch in supervised
// round mode: an audit and handoff, never a new optimization round.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/optimize_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct OptimizeSupervisorPromptInput {
  fs::path workspace;
  // Without it the prompt stops after the opt-note line.
  std::optional<fs::path> latest_round_dir;
  OptimizeTarget optimize_target = OptimizeTarget::kernel;
  // The round check lines of the batch, passed on unchanged.
  std::optional<std::string> follow_up_summary;
};

std::string build_optimize_supervisor_prompt(const OptimizeSupervisorPromptInput& input);

}  // namespace opforge
