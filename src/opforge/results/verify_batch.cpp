// verify-batch: one verification after another, never two at once.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/batch_results.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/results/batch_discovery.hpp"
#include "opforge/results/verify.hpp"

namespace opforge {
namespace {

// Runs `step`; the message of a failure the batch reports and goes on from,
// or absent when the step succeeded.
template <typename Step>
std::optional<std::string> reported_failure(Step&& step) {
  try {
    step();
  } catch (const FileNotFoundError& error) {
    return error.what();
  } catch (const RuntimeError& error) {
    return error.what();
  } catch (const ValueError& error) {
    return error.what();
  }
  return std::nullopt;
}

BatchOptimizeResult verify_one(const fs::path& workspace, bool force_verify, const VerifyOptions& options) {
  if (!force_verify) {
    // Only a state that counts as verified is reused; a failed one is redone.
    const LatestVerifyResult latest = inspect_latest_verify_result(workspace);
    if (latest.path && latest.verified) {
      return {workspace, BatchOutcome::ok, "reused verify-state.json: " + display_path(*latest.path)};
    }
  }
  VerifyTarget target;
  if (auto failure = reported_failure([&] { target = prepare_verify_target(workspace); })) {
    return {workspace, BatchOutcome::skipped, std::move(*failure)};
  }
  VerifyResult result;
  if (auto failure = reported_failure([&] { result = run_verify(target, options); })) {
    return {workspace, BatchOutcome::failed, std::move(*failure)};
  }
  if (result.return_code == 0) {
    return {workspace, BatchOutcome::ok, "verified: " + display_path(result.state_path)};
  }
  return {workspace, BatchOutcome::failed, fmt::format("verify exited with return code {}", result.return_code)};
}

}  // namespace

int run_verify_batch(const fs::path& root, bool force_verify, OutputSink& out, const VerifyOptions& options) {
  const std::vector<fs::path> workspaces = batch_subdirectories(root, true);
  if (workspaces.empty()) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }
  std::vector<BatchOptimizeResult> results;
  results.reserve(workspaces.size());
  for (const fs::path& workspace : workspaces) {
    throw_if_interrupted();
    results.push_back(verify_one(workspace, force_verify, options));
  }
  return render_batch_optimize_results(results, out);
}

}  // namespace opforge
