#pragma once
// How many agents a batch run starts at once, checked against what the
// configured NPU devices can carry.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace opforge {

// `--concurrency max`: one worker per device slot.
struct MaxConcurrency {
  bool operator==(const MaxConcurrency&) const = default;
};

using ConcurrencyRequest = std::variant<long long, MaxConcurrency>;

// The worker count: the integer asked for, or the device capacity for `max`.
// ValueError for a count below 1 and for `max` without a device list.
long long resolve_batch_concurrency(const ConcurrencyRequest& requested);

// Without a device list anything goes; with one, more workers than slots is
// a ValueError (the workers per device are read from the environment).
void validate_batch_affinity_capacity(const std::optional<std::vector<std::string>>& devices,
                                      long long max_concurrency);

}  // namespace opforge
