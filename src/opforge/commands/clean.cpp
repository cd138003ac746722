#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/optimize/contract.hpp"
#include "opforge/results/clean.hpp"

namespace opforge {
namespace {

void report_removed(const CleanupResult& result, bool verbose) {
  if (!verbose) return;
  for (const auto& path : result.removed) {
    emit_verbose(standard_error(), "files", fmt::format("removed {}", display_path(path)));
  }
}

}  // namespace

int handle_clean(const ParsedArgs& args) {
  load_optimize_contracts();
  const fs::path root = absolute_path(expand_user(args.text("input").value_or("")));
  std::error_code error;
  if (!fs::exists(root, error)) usage_error(fmt::format("Input path does not exist: {}", display_path(root)));
  if (!fs::is_directory(root, error)) {
    usage_error(fmt::format("Input path is not a directory: {}", display_path(root)));
  }
  const bool verbose = args.flag("verbose");
  const std::vector<fs::path> workspaces = discover_clean_workspaces(root);
  if (workspaces.empty()) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }
  try {
    for (const auto& workspace : workspaces) report_removed(clean_workspace(workspace, args.flag("deep")), verbose);
    const bool single_workspace = workspaces.size() == 1 && workspaces.front() == root;
    if (!single_workspace) report_removed(clean_batch_root_artifacts(root), verbose);
  } catch (const RuntimeError& failure) {
    standard_error().write(fmt::format("{}\n", failure.what()));
    return 1;
  }
  return 0;
}

}  // namespace opforge
