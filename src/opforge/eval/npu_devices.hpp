#pragma once
// Which Ascend NPU devices batch runs and the run-eval server may use, and how
// many agents share each one. A "slot" is one agent's share of a device: the
// device list with every device repeated workers-per-device times.
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/environment.hpp"

namespace opforge {

inline constexpr const char* kBatchNpuDevicesEnv = "OPFORGE_BATCH_NPU_DEVICES";
inline constexpr const char* kBatchWorkersPerNpuEnv = "OPFORGE_BATCH_WORKERS_PER_NPU";
inline constexpr const char* kAscendVisibleDevicesEnv = "ASCEND_RT_VISIBLE_DEVICES";

// "0-3,6" -> 0, 1, 2, 3, 6; absent stays absent (no device pinning). Raises
// ValueError for an empty item, a malformed or descending range and a device
// named twice.
std::optional<std::vector<std::string>> parse_batch_npu_devices(const std::optional<std::string>& raw);
std::optional<std::vector<std::string>> configured_batch_npu_devices();

// A positive integer, blanks around it allowed; ValueError otherwise.
long long parse_batch_workers_per_npu(const std::string& raw);
// 1 when the variable is unset.
long long configured_batch_workers_per_npu();

// Devices 0, 1 with two workers each give 0, 0, 1, 1.
std::vector<std::string> batch_npu_slots(const std::vector<std::string>& devices, long long workers_per_device);
// How many agents may run at once: devices x workers per device.
long long batch_affinity_capacity(const std::vector<std::string>& devices, long long workers_per_device);

// Both absent when no device list is configured.
std::optional<std::vector<std::string>> configured_batch_npu_slots();
std::optional<long long> effective_batch_affinity_capacity();

// The environment entry that pins an agent or tool to its device.
EnvironmentMap affinity_env_for_device(const std::string& device);

}  // namespace opforge
