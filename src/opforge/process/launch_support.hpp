#pragma once
// Pieces shared by the process runner's modes (not a public interface).
#include <chrono>
#include <optional>

#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/process/interrupt_policy.hpp"

namespace opforge::launch_support {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t READ_SIZE = 4096;
inline constexpr Seconds STALL_TERMINATION_GRACE{1.0};
inline constexpr Seconds LEFTOVER_GRACE{1.0};

// Our environment with `extra_env` set over it; absent when nothing is added.
std::optional<EnvironmentMap> merged_environment(const std::optional<EnvironmentMap>& extra_env);

// Sleeps at most `period`, waking early when `fd` (may be -1) or `exit_fd`
// (may be -1) becomes readable or an interrupt arrives. Returns the events of
// `fd`.
short wait_for_activity(int fd, int exit_fd, Seconds period);

// Turns a pending interrupt into the launch's answer. Returns false when none
// is pending and true when a policy absorbed a SIGINT (the child has been
// interrupted in order and reaped, the signal is consumed). Otherwise the
// child's tree is ended and InterruptedError is raised.
bool handle_pending_interrupt(ChildProcess& child, const std::optional<InterruptPolicy>& policy);

// Whether more than `timeout_seconds` (> 0) have passed since `last_activity`.
bool stalled_since(Clock::time_point last_activity, double timeout_seconds);

}  // namespace opforge::launch_support
