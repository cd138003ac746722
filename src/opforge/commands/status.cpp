/*
 * status resolves --input to an existing directory, inspects the optimize workspaces under it and
 * renders them in --format (text by default). It exits 1 with a stderr line when none are found;
 * otherwise the renderer's result is the exit status.
 */
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/results/status.hpp"

namespace opforge {

int handle_status(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  const auto results = inspect_optimize_status_input(root);
  if (!results) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }
  return render_optimize_status_results(*results, standard_output(), args.text("format").value_or("text"));
}

}  // namespace opforge
