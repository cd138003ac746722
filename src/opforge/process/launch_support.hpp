#pragma once
// Pieces shared by the process runner's modes (not a public interface).
#include <chrono>
#include <functional>
#include <string>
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

// Ends, when the launch is over on whatever path, the processes its tree left
// with us outside its group (see adopted_processes.hpp). Declared before the
// launch's ChildProcess, so the child is ended first. `report` hears how
// many there were, when any.
class AdoptedProcessReaper {
 public:
  using Report = std::function<void(int count)>;
  explicit AdoptedProcessReaper(Report report = {});
  AdoptedProcessReaper(const AdoptedProcessReaper&) = delete;
  AdoptedProcessReaper& operator=(const AdoptedProcessReaper&) = delete;
  ~AdoptedProcessReaper();

  // The child's environment: ours, `extra_env` over it, and the launch's mark.
  [[nodiscard]] EnvironmentMap environment(const std::optional<EnvironmentMap>& extra_env) const;
  // The launch's child, whose group's zombies come to us too.
  void watch(const ChildProcess& child);
  // Ends them now (once), after the child and its group: a process that
  // escaped the group may hold the child's pipes.
  void finish() noexcept;

 private:
  std::string mark_;
  pid_t group_ = 0;
  Report report_;
  bool finished_ = false;
};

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
