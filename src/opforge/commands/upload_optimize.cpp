#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/upload/upload_command.hpp"

namespace opforge {

// upload-optimize requires --input to be a directory, with its own message otherwise. It builds
// the upload command from --url, --verbose and --dry-run with default limits, and runs it with
// stdout and stderr.
int handle_upload_optimize(const ParsedArgs& args) {
  const UploadCommand command{.workspace = existing_input_directory(args, "Input path must be a directory"),
                              .url = args.text("url"),
                              .verbose = args.flag("verbose"),
                              .dry_run = args.flag("dry_run"),
                              .limits = {}};
  return run_upload_command(command, standard_output(), standard_error());
}

}  // namespace opforge
