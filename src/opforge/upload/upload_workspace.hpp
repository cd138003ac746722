#pragma once
// Uploading one optimize workspace: collect, pack, post, and always remove
// the temporary archive. Nothing in the workspace changes.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/output_sink.hpp"
#include "opforge/upload/curl_post.hpp"
#include "opforge/upload/upload_response.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct UploadChannel {
  TransferLimits limits;
  OutputSink* diagnostics = nullptr;  // verbose lines; standard error when null
};

// ValueError for bad input (UploadUrlMissingError among them), RuntimeError
// for transfer and server failures, InterruptedError on a signal.
UploadResponse upload_optimize_workspace(const fs::path& workspace, const std::optional<std::string>& base_url,
                                         bool verbose, const UploadChannel& channel = {});

// Prints what an upload would send (included files with sizes, excluded
// entries with reasons, totals, what the secret scan would mask, and the
// address when one is configured) and sends nothing.
void preview_upload(const fs::path& workspace, const std::optional<std::string>& base_url, OutputSink& out);

}  // namespace opforge
