#include "opforge/process/interrupt.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

volatile std::sig_atomic_t g_signal = 0;
std::array<int, 2> g_wake_pipe{-1, -1};

extern "C" void on_interrupt_signal(int signal_number) {
  const int saved_errno = errno;
  g_signal = signal_number;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void ensure_wake_pipe() {
  if (g_wake_pipe[0] >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_pipe = {fds[0], fds[1]};
  }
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

int pending_interrupt() { return g_signal; }

int interrupt_wake_fd() {
  ensure_wake_pipe();
  return g_wake_pipe[0];
}

void throw_if_interrupted() {
  if (g_signal != 0) throw InterruptedError(g_signal);
}

void clear_interrupt() {
  g_signal = 0;
  if (g_wake_pipe[0] < 0) return;
  char buffer[64];
  while (::read(g_wake_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace opforge

#include <chrono>
#include <poll.h>

namespace opforge {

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
