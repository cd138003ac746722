#pragma once
// What `upload-optimize` does once its input is known to be a directory:
// the upload (or its preview), reported as lines and an exit status.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/output_sink.hpp"
#include "opforge/upload/curl_post.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct UploadCommand {
  fs::path workspace;
  std::optional<std::string> url;
  bool verbose = false;
  bool dry_run = false;
  TransferLimits limits;
};

// 0 on success; 1 with "Upload error: ..." for bad input and "Upload
// failed: ..." for everything else. An interrupt propagates.
int run_upload_command(const UploadCommand& command, OutputSink& out, OutputSink& err);

}  // namespace opforge
