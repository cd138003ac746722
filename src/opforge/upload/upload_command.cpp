/*
 * Runs the upload, or its preview on a dry run, and turns the outcome into an exit status plus a
 * message on the matching sink. InterruptedError is rethrown before the other handlers so it
 * reaches the caller. ValueError is caught ahead of std::exception so that bad input gets the
 * "Upload error:" wording.
 */
#include "opforge/upload/upload_command.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/visible_controls.hpp"
#include "opforge/upload/upload_workspace.hpp"

namespace opforge {

int run_upload_command(const UploadCommand& command, OutputSink& out, OutputSink& err) {
  try {
    if (command.dry_run) {
      preview_upload(command.workspace, command.url, out);
      return 0;
    }
    const UploadResponse response = upload_optimize_workspace(
        command.workspace, command.url, command.verbose, UploadChannel{.limits = command.limits, .diagnostics = &err});
    std::string text = fmt::format("Uploaded {} -> {}\n", response.workspace_name, response.stored_path);
    if (command.verbose) {
      text += fmt::format("  UID: {}\n  Timestamp: {}\n", response.upload_uid, response.upload_timestamp);
    }
    // Names and paths come from the server's reply, so control characters in them are shown rather
    // than sent raw to the terminal.
    out.write(with_visible_controls(text));
    return 0;
  } catch (const InterruptedError&) {
    throw;
  } catch (const ValueError& error) {
    err.write(fmt::format("Upload error: {}\n", error.what()));
  } catch (const std::exception& error) {
    err.write(fmt::format("Upload failed: {}\n", error.what()));
  }
  return 1;
}

}  // namespace opforge
