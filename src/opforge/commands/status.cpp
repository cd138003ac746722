#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract.hpp"
#include "opforge/results/status.hpp"

namespace opforge {
namespace {

bool has_subdirectory(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_directory(type_error)) return true;
  }
  return false;
}

}  // namespace

int handle_status(const ParsedArgs& args) {
  load_optimize_contracts();
  const fs::path root = absolute_path(expand_user(args.text("input").value_or("")));
  std::error_code error;
  if (!fs::exists(root, error)) usage_error(fmt::format("Input path does not exist: {}", display_path(root)));
  if (!fs::is_directory(root, error)) {
    usage_error(fmt::format("Input path is not a directory: {}", display_path(root)));
  }
  std::vector<OptimizeStatusWorkspace> results;
  if (workspace_has_optimize_artifacts(root)) {
    results.push_back(inspect_optimize_status_workspace(root));
  } else if (!has_subdirectory(root)) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  } else {
    results = scan_optimize_status_workspaces(root);
  }
  return render_optimize_status_results(results, standard_output(), args.text("format").value_or("text"));
}

}  // namespace opforge
