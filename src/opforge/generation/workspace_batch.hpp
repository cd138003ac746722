#pragma once
// convert-batch and gen-eval-batch: the single-workspace agent flow of
// convert (without its verification) or gen-eval over every operator
// workspace below a batch root, several at a time, each agent pinned to its
// own NPU slot when a device list is configured.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/generation/convert_workflow.hpp"
#include "opforge/generation/generation_workflow.hpp"

namespace opforge {

namespace fs = std::filesystem;

using AgentRequestRunner = std::function<AgentResult(const AgentRequest&, OutputSink& out, OutputSink& err)>;

struct BatchWorkspaceResult {
  fs::path workspace;
  bool succeeded = false;
  std::string message;
};

// Both return the exit status: 0 when there was at least one workspace and
// none failed. A bad device setting or too many workers for the devices is
// a ValueError before any workspace starts; an interrupt ends the batch with
// InterruptedError once the running agents have unwound.
int run_convert_batch(const fs::path& root, const ConvertOptions& options, long long max_concurrency,
                      const std::optional<std::string>& operator_filter, OutputSink& out = standard_output(),
                      const AgentRequestRunner& run_request = AgentRequestRunner(run_convert_request));

int run_gen_eval_batch(const fs::path& root, const GenerationOptions& options, long long max_concurrency,
                       const std::optional<std::string>& operator_filter, OutputSink& out = standard_output(),
                       const AgentRequestRunner& run_request = AgentRequestRunner(run_generation_request));

}  // namespace opforge
