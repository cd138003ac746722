/*
 * Renders the results of a batch command. Pointers to the results are sorted by workspace
 * directory name, one tagged line is written per result, and a summary of counts follows. The
 * whole text goes to the sink in a single write, and the process exit status is derived from the
 * counts.
 */
#include "opforge/optimize/batch_results.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace opforge {
namespace {

const char* outcome_tag(BatchOutcome outcome) {
  switch (outcome) {
    case BatchOutcome::ok:
      return "OK";
    case BatchOutcome::failed:
      return "FAIL";
    case BatchOutcome::skipped:
      return "SKIP";
  }
  // Reached only for a value outside the three enumerators, which is then shown as a failure.
  return "FAIL";
}

}  // namespace

int render_batch_optimize_results(const std::vector<BatchOptimizeResult>& results, OutputSink& out) {
  // Sorting pointers leaves the caller's vector in its order and copies no results.
  std::vector<const BatchOptimizeResult*> sorted;
  sorted.reserve(results.size());
  for (const auto& result : results) sorted.push_back(&result);
  // Only the last path component is compared, so /x/op and /y/op tie, and stable_sort keeps them
  // in input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* left, const auto* right) {
    return left->workspace.filename().string() < right->workspace.filename().string();
  });
  // Indexed by enumerator value (ok 0, failed 1, skipped 2), the same order as the summary words.
  int counts[3] = {0, 0, 0};
  std::string text;
  for (const auto* result : sorted) {
    ++counts[static_cast<int>(result->status)];
    text += fmt::format("[{}] {}: {}\n", outcome_tag(result->status), result->workspace.filename().string(),
                        result->message);
  }
  text += fmt::format("Summary: {} succeeded, {} failed, {} skipped\n", counts[0], counts[1], counts[2]);
  out.write(text);
  // Skips do not fail the batch: 2 ok and 1 skipped gives 0. An empty result list gives 1.
  return counts[static_cast<int>(BatchOutcome::failed)] == 0 && !results.empty() ? 0 : 1;
}

}  // namespace opforge
