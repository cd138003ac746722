/*
 * gen-eval-batch and convert-batch check that --input is an existing directory, turn --concurrency
 * into a worker count, and run their batch workflow over that root with the agent options and the
 * optional operator filter.
 */
#include <variant>

#include "opforge/commands/agent_options.hpp"
#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/eval/batch_concurrency.hpp"
#include "opforge/generation/workspace_batch.hpp"

namespace opforge {
namespace {

// Only an integer --concurrency requests that many workers; an absent option, a monostate or any
// other value asks for MaxConcurrency. A ValueError from resolving the request becomes a usage
// error.
long long worker_count(const ParsedArgs& args) {
  const ArgValue& value = args.value("concurrency");
  ConcurrencyRequest requested = MaxConcurrency{};
  if (const auto* count = std::get_if<long long>(&value)) requested = *count;
  try {
    return resolve_batch_concurrency(requested);
  } catch (const ValueError& failure) {
    usage_error(failure.what());
  }
}

}  // namespace

int handle_gen_eval_batch(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  const long long workers = worker_count(args);
  return run_gen_eval_batch(root, generation_options_from_args(args), workers, args.text("operator_filter"));
}

int handle_convert_batch(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  const long long workers = worker_count(args);
  return run_convert_batch(root, generation_options_from_args(args), workers, args.text("operator_filter"));
}

}  // namespace opforge
