#include "opforge/process/launch_support.hpp"

#include <csignal>
#include <poll.h>
#include <utility>

#include "opforge/core/errors.hpp"
#include "opforge/process/adopted_processes.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/process/process_tree.hpp"

namespace opforge::launch_support {

std::optional<EnvironmentMap> merged_environment(const std::optional<EnvironmentMap>& extra_env) {
  if (!extra_env) return std::nullopt;
  EnvironmentMap environment = current_environment();
  for (const auto& [name, value] : *extra_env) environment[name] = value;
  return environment;
}

AdoptedProcessReaper::AdoptedProcessReaper(Report report)
    : mark_(new_launch_mark()), report_(std::move(report)) {
  become_subreaper();
}

AdoptedProcessReaper::~AdoptedProcessReaper() { finish(); }

void AdoptedProcessReaper::finish() noexcept {
  if (std::exchange(finished_, true)) return;
  try {
    const int ended = end_adopted_processes(mark_, group_, LEFTOVER_GRACE);
    if (ended > 0 && report_) report_(ended);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the launch's own outcome stands
  }
}

EnvironmentMap AdoptedProcessReaper::environment(const std::optional<EnvironmentMap>& extra_env) const {
  std::optional<EnvironmentMap> merged = merged_environment(extra_env);
  EnvironmentMap environment = merged ? std::move(*merged) : current_environment();
  environment[kLaunchMarkVariable] = mark_;
  return environment;
}

void AdoptedProcessReaper::watch(const ChildProcess& child) {
  group_ = child.leads_group() ? child.pid() : 0;
}

short wait_for_activity(int fd, int exit_fd, Seconds period) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(period);
  bool watch_wake = true;
  while (true) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return 0;
    pollfd fds[3] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0},
                     {watch_wake ? interrupt_wake_fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(remaining));
    if (ready <= 0) return 0;  // timeout, or EINTR: the caller looks for a signal
    if (fds[0].revents != 0 || fds[1].revents != 0) return fds[0].revents;
    if (pending_interrupt() != 0) return 0;
    // The wake pipe holds a byte of an interrupt someone already handled;
    // stop watching it for this period rather than spin on it.
    watch_wake = false;
  }
}

bool handle_pending_interrupt(ChildProcess& child, const std::optional<InterruptPolicy>& policy) {
  const int signal_number = pending_interrupt();
  if (signal_number == 0) return false;
  if (signal_number == SIGINT && policy) {
    interrupt_child(child, *policy);
    end_leftover_group(child, LEFTOVER_GRACE);
    // Consumed here so the caller can finish in order; cleared only now so
    // that launches in other threads had the whole sequence to notice it. A
    // SIGTERM or SIGHUP that came meanwhile stays pending.
    if (pending_interrupt() == SIGINT) clear_interrupt();
    return true;
  }
  terminate_process_tree(child, STALL_TERMINATION_GRACE);
  throw InterruptedError(signal_number);
}

bool stalled_since(Clock::time_point last_activity, double timeout_seconds) {
  if (timeout_seconds <= 0) return false;
  return Clock::now() - last_activity > std::chrono::duration_cast<Clock::duration>(Seconds(timeout_seconds));
}

}  // namespace opforge::launch_support
