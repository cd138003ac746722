/*
 * Turns the device-list variable into device names by splitting on commas, trimming each item,
 * expanding "a-b" ranges and normalising plain decimals. It then rejects empty items and devices
 * named twice. The workers-per-device variable is parsed separately, and the two combine into a
 * slot list, which repeats each device, and a capacity, which is saturated on overflow. The
 * configured_* functions read the process environment on each call and chain these parsers.
 */
#include "opforge/eval/npu_devices.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <string_view>

#include "opforge/core/unicode_space.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

// Far more devices than one host carries; a wider range is a typo, and
// expanding it would only burn memory.
constexpr unsigned long long kMaxRangeDevices = 4096;

bool is_decimal(std::string_view text) {
  // Only ASCII digits are accepted here, so a sign, a blank or an empty string all make it false.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "03" and "3" name the same device, so the duplicate check sees one spelling.
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // For example "007" becomes "7" and "000" becomes "0", because find_first_not_of finds nothing
  // in an all-zero string.
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

std::optional<unsigned long long> range_side(std::string_view text) {
  if (!is_decimal(text)) return std::nullopt;
  unsigned long long value = 0;
  // Very large inputs make from_chars report result_out_of_range, so an overlong number yields
  // nullopt instead of a wrapped value.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void invalid_range(std::string_view item) {
  throw ValueError(
      fmt::format("{} range token is invalid: {}", kBatchNpuDevicesEnv, python_repr(item)));
}

void append_range(std::string_view item, std::size_t dash, std::vector<std::string>& devices) {
  // A second dash anywhere after the first is rejected, so "1-2-3" and "-1-2" both fail.
  if (item.find('-', dash + 1) != std::string_view::npos) invalid_range(item);
  // The two sides are not trimmed, so "0 - 3" fails because "0 " is not decimal.
  const auto first = range_side(item.substr(0, dash));
  const auto last = range_side(item.substr(dash + 1));
  if (!first || !last) invalid_range(item);
  if (*first > *last) {
    throw ValueError(
        fmt::format("{} range token must be ascending: {}", kBatchNpuDevicesEnv, python_repr(item)));
  }
  const unsigned long long span = *last - *first;
  // For example "0-4095" (span 4095, 4096 devices) passes, while "0-4096" is rejected.
  if (span >= kMaxRangeDevices) invalid_range(item);
  // Counting the offset rather than the device keeps a range ending at the
  // largest number from wrapping around.
  for (unsigned long long offset = 0; offset <= span; ++offset) devices.push_back(std::to_string(*first + offset));
}

void append_item(std::string_view item, std::vector<std::string>& devices) {
  // Any dash makes the item a range, so a device name that contains a dash is reported as an
  // invalid range.
  const std::size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    append_range(item, dash, devices);
  } else if (is_decimal(item)) {
    devices.push_back(without_leading_zeros(item));
  } else {
    // Non-numeric names are kept verbatim, with no normalisation.
    devices.emplace_back(item);
  }
}

// Python's int(): an optional sign, then decimal digits.
std::optional<long long> integer_value(std::string_view text) {
  // A leading '+' is dropped because from_chars rejects it, while '-' stays for from_chars to read
  // as the sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (!is_decimal(digits)) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// An empty string, a trailing comma or ",," each yield an empty item and a ValueError, while an
// absent variable yields absent.
std::optional<std::vector<std::string>> parse_batch_npu_devices(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::vector<std::string> devices;
  std::string_view rest = *raw;
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr takes the whole remainder as the last item.
    const std::string_view item = strip_text(rest.substr(0, comma));
    if (item.empty()) {
      throw ValueError(
          fmt::format("{} must be a comma-separated non-empty device list.", kBatchNpuDevicesEnv));
    }
    append_item(item, devices);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The string_views point into `devices`, which is no longer modified, so they stay valid.
  // Normalisation lets "3,03" and "1-3,2" count as duplicates.
  std::set<std::string_view> seen;
  for (const std::string& device : devices) {
    if (!seen.insert(device).second) {
      throw ValueError(
          fmt::format("{} must not contain duplicate devices: {}", kBatchNpuDevicesEnv, python_repr(*raw)));
    }
  }
  return devices;
}

std::optional<std::vector<std::string>> configured_batch_npu_devices() {
  return parse_batch_npu_devices(get_env(kBatchNpuDevicesEnv));
}

long long parse_batch_workers_per_npu(const std::string& raw) {
  const std::string_view text = strip_text(raw);
  // A set but blank variable gets its own message, separate from the one for a non-integer.
  if (text.empty()) {
    throw ValueError(fmt::format("{} is set but empty; must be a positive integer when {} is configured.",
                                 kBatchWorkersPerNpuEnv, kBatchNpuDevicesEnv));
  }
  const auto value = integer_value(text);
  if (!value) {
    throw ValueError(fmt::format("{} must be a positive integer, got {}", kBatchWorkersPerNpuEnv, python_repr(raw)));
  }
  // Zero and negatives parse as integers but are rejected here, with the parsed value in the
  // message.
  if (*value < 1) {
    throw ValueError(fmt::format("{} must be a positive integer, got {}", kBatchWorkersPerNpuEnv, *value));
  }
  return *value;
}

long long configured_batch_workers_per_npu() {
  const auto raw = get_env(kBatchWorkersPerNpuEnv);
  // An unset variable means 1 worker, while a set but empty one is an error.
  return raw ? parse_batch_workers_per_npu(*raw) : 1;
}

std::vector<std::string> batch_npu_slots(const std::vector<std::string>& devices, long long workers_per_device) {
  std::vector<std::string> slots;
  // Each device is repeated consecutively; for example "0,1" with 3 workers gives 0, 0, 0, 1, 1,
  // 1, and the pool hands them out in that order.
  for (const std::string& device : devices) slots.insert(slots.end(), static_cast<std::size_t>(workers_per_device), device);
  return slots;
}

long long batch_affinity_capacity(const std::vector<std::string>& devices, long long workers_per_device) {
  long long capacity = 0;
  // An absurd worker count must not wrap into a small or negative capacity.
  if (__builtin_mul_overflow(static_cast<long long>(devices.size()), workers_per_device, &capacity)) {
    // The result saturates at the largest long long instead of wrapping.
    return std::numeric_limits<long long>::max();
  }
  return capacity;
}

std::optional<std::vector<std::string>> configured_batch_npu_slots() {
  const auto devices = configured_batch_npu_devices();
  if (!devices) return std::nullopt;
  // The device list and the worker count are each read from the environment on every call.
  return batch_npu_slots(*devices, configured_batch_workers_per_npu());
}

std::optional<long long> effective_batch_affinity_capacity() {
  const auto devices = configured_batch_npu_devices();
  if (!devices) return std::nullopt;
  return batch_affinity_capacity(*devices, configured_batch_workers_per_npu());
}

EnvironmentMap affinity_env_for_device(const std::string& device) {
  // The map has a single entry, so the child sees only the one device it is pinned to.
  return {{kAscendVisibleDevicesEnv, device}};
}

}  // namespace opforge
