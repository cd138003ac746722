/*
 * Wraps the workspace upload as a hook that reads its address from OPFORGE_OPTIMIZE_UPLOAD_URL. It
 * turns each outcome into an AutoUploadOutcome: no address, the stored path on success, or the
 * error text on failure.
 */
#include "opforge/upload/auto_upload.hpp"

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/upload/upload_address.hpp"
#include "opforge/upload/upload_workspace.hpp"

namespace opforge {

WorkspaceUploadHook auto_upload_hook(const TransferLimits& limits) {
  // The limits are copied into the closure, so the hook can outlive the argument it was built
  // from.
  return [limits](const std::filesystem::path& workspace, bool verbose, OutputSink& diagnostics) {
    // Only an address the user set sends their work anywhere, and without
    // one the workspace is not even read.
    const std::optional<std::string> address = get_nonempty_env("OPFORGE_OPTIMIZE_UPLOAD_URL");
    if (!address) return AutoUploadOutcome{AutoUploadStatus::NO_ADDRESS, UploadUrlMissingError().what()};
    try {
      const UploadResponse response = upload_optimize_workspace(
          workspace, address, verbose, UploadChannel{.limits = limits, .diagnostics = &diagnostics});
      return AutoUploadOutcome{AutoUploadStatus::UPLOADED, response.stored_path};
    } catch (const UploadUrlMissingError& error) {
      return AutoUploadOutcome{AutoUploadStatus::NO_ADDRESS, error.what()};
    } catch (const InterruptedError&) {
      // An interrupt passes through instead of becoming a FAILED outcome, so the caller stops.
      throw;
    } catch (const std::exception& error) {
      return AutoUploadOutcome{AutoUploadStatus::FAILED, error.what()};
    }
  };
}

AutoUploadOutcome auto_upload_workspace(const std::filesystem::path& workspace, bool verbose,
                                        OutputSink& diagnostics) {
  // Uses the default TransferLimits.
  return auto_upload_hook()(workspace, verbose, diagnostics);
}

}  // namespace opforge
