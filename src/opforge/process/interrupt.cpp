#include "opforge/process/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

// Atomics, not volatile: the handler runs on whichever thread the signal
// hits, and reader threads, the device pool and skill calls look at them from
// others. Lock-free atomics are safe in a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

extern "C" void on_interrupt_signal(int signal_number) {
  const int saved_errno = errno;
  g_signal.store(signal_number);
  if (const int wake = g_wake_write.load(); wake >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake, &byte, 1);
  }
  errno = saved_errno;
}

// The pipe is made once, by whichever thread asks first.
void ensure_wake_pipe() {
  static const bool made = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_read.store(fds[0]);
    g_wake_write.store(fds[1]);
    return true;
  }();
  (void)made;
}

}  // namespace

void install_interrupt_handlers() {
  ensure_wake_pipe();
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  // A closed pipe to a dead child must be an error return, not our death.
  std::signal(SIGPIPE, SIG_IGN);
}

int pending_interrupt() { return g_signal.load(); }

int interrupt_wake_fd() {
  ensure_wake_pipe();
  return g_wake_read.load();
}

void throw_if_interrupted() {
  if (const int signal_number = g_signal.load(); signal_number != 0) throw InterruptedError(signal_number);
}

void clear_interrupt() {
  g_signal.store(0);
  const int wake = g_wake_read.load();
  if (wake < 0) return;
  char buffer[64];
  while (::read(wake, buffer, sizeof buffer) > 0) {
  }
}

void sleep_interruptibly(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  while (true) {
    throw_if_interrupted();
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return;
    pollfd wake{interrupt_wake_fd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(std::min<long long>(remaining, 1000)));
  }
}

bool wait_readable(int fd, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  bool watch_wake = true;
  while (true) {
    throw_if_interrupted();
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {watch_wake ? interrupt_wake_fd() : -1, POLLIN, 0}};
    // At most a second per poll: the flag is looked at even when the wake
    // pipe is not watched.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(remaining, 1000)));
    throw_if_interrupted();
    if (ready < 0 && errno != EINTR) return true;  // the caller's read reports it
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return true;
    // A byte of an interrupt already handled and cleared; do not spin on it.
    watch_wake = false;
  }
}

}  // namespace opforge
