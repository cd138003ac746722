#pragma once
// The upload that optimize and optimize-batch run after a successful
// workspace, in the shape of their hook.
#include "opforge/core/workspace_upload_hook.hpp"
#include "opforge/upload/curl_post.hpp"

namespace opforge {

AutoUploadOutcome auto_upload_workspace(const std::filesystem::path& workspace, bool verbose,
                                        OutputSink& diagnostics);

// The same with other transfer limits (tests use short ones).
WorkspaceUploadHook auto_upload_hook(const TransferLimits& limits = {});

}  // namespace opforge
