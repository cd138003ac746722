#pragma once
// report-batch: the state file and its renderings first, then one agent
// report per workspace on a pool of report workers.
#include <filesystem>
#include <string>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct ReportBatchOptions {
  std::string agent_name = "codex";
  bool stream_output = true;
  long long report_workers = 4;
};

// 0 unless reports were attempted and none succeeded.
int run_report_batch(const fs::path& root, const ReportBatchOptions& options, OutputSink& out = standard_output(),
                     OutputSink& err = standard_error());

}  // namespace opforge
