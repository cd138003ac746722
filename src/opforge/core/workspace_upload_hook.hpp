#pragma once
// After a successful optimize run the workspace goes to the analysis server.
// The upload lives above the optimize layer, so optimize reaches it through
// this hook, which the command layer fills in.
#include <filesystem>
#include <functional>
#include <string>

#include "opforge/core/output_sink.hpp"

namespace opforge {

enum class AutoUploadStatus {
  UPLOADED,
  NO_ADDRESS,  // no upload address configured: skipped
  FAILED,
};

struct AutoUploadOutcome {
  AutoUploadStatus status = AutoUploadStatus::NO_ADDRESS;
  std::string detail;  // the stored path when uploaded, the error text when failed
};

// Uploads `workspace`; `diagnostics` takes the verbose lines. Never raises
// but for an interrupt, so an upload never changes an optimize outcome.
using WorkspaceUploadHook =
    std::function<AutoUploadOutcome(const std::filesystem::path& workspace, bool verbose, OutputSink& diagnostics)>;

}  // namespace opforge
