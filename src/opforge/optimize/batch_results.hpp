#pragma once
// One line per workspace of a batch command (optimize-batch, verify-batch,
// log-check-batch) and the summary under them.
#include <filesystem>
#include <string>
#include <vector>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

enum class BatchOutcome { ok, failed, skipped };

struct BatchOptimizeResult {
  fs::path workspace;
  BatchOutcome status = BatchOutcome::ok;
  std::string message;

  [[nodiscard]] bool succeeded() const { return status == BatchOutcome::ok; }
};

// "[OK] name: message" lines sorted by workspace directory name, then
// "Summary: N succeeded, N failed, N skipped". Returns 0 when nothing failed
// and there was at least one result, else 1.
int render_batch_optimize_results(const std::vector<BatchOptimizeResult>& results, OutputSink& out);

}  // namespace opforge
