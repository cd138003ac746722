/*
 * Turns the --concurrency request into a worker count and checks a count against the device slots.
 * Both functions read the device and per-device worker settings through the npu_devices helpers,
 * and every rejection is a ValueError naming the environment variables involved.
 */
#include "opforge/eval/batch_concurrency.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/eval/npu_devices.hpp"

namespace opforge {

long long resolve_batch_concurrency(const ConcurrencyRequest& requested) {
  if (std::holds_alternative<MaxConcurrency>(requested)) {
    const auto capacity = effective_batch_affinity_capacity();
    // With no capacity, `max` has nothing to resolve to, so the error names the device variable
    // the user must set.
    if (!capacity) {
      throw ValueError(fmt::format("--concurrency max requires {} to be set.", kBatchNpuDevicesEnv));
    }
    return *capacity;
  }
  const long long count = std::get<long long>(requested);
  if (count < 1) throw ValueError("--concurrency must be at least 1");
  return count;
}

void validate_batch_affinity_capacity(const std::optional<std::vector<std::string>>& devices,
                                      long long max_concurrency) {
  if (!devices) return;
  const long long workers = configured_batch_workers_per_npu();
  const long long capacity = batch_affinity_capacity(*devices, workers);
  // A count equal to the capacity is accepted; only a larger one throws, and the message shows
  // both numbers and their sources.
  if (max_concurrency <= capacity) return;
  throw ValueError(fmt::format(
      "--concurrency ({}) must not exceed the effective capacity ({}) derived from {} ({} device(s)) and {} ({}).",
      max_concurrency, capacity, kBatchNpuDevicesEnv, devices->size(), kBatchWorkersPerNpuEnv, workers));
}

}  // namespace opforge
