/*
 * Runs the clean command: --input must be an existing directory; its operator workspaces are
 * cleaned (deeper with --deep), and exit 1 follows when none are found.
 */
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/results/clean.hpp"

namespace opforge {

int handle_clean(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  if (!clean_workspaces_under(root, args.flag("deep"))) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }
  return 0;
}

}  // namespace opforge
