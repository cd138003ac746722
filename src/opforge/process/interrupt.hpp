#pragma once
// SIGINT, SIGTERM and SIGHUP only set a flag and wake a self-pipe. Waiting
// loops poll the pipe and turn the flag into an InterruptedError, which unwinds
// through every cleanup guard; main() then exits with 128 + signal.

namespace opforge {

void install_interrupt_handlers();

// The signal received so far, or 0.
int pending_interrupt();

// Readable once a signal arrived; put it in every poll set.
int interrupt_wake_fd();

// Raises InterruptedError when a signal is pending.
void throw_if_interrupted();

// Forgets a pending signal (tests, and code that handled it itself).
void clear_interrupt();

}  // namespace opforge

namespace opforge {

// Sleeps up to `seconds`, waking early to raise InterruptedError when a
// signal arrives.
void sleep_interruptibly(double seconds);

// Waits up to `seconds` for `fd` to become readable (or hung up); false when
// the time ran out. Raises InterruptedError as soon as a signal arrives, so a
// child that ignores the signal does not hold us: the caller's guards (its
// ChildProcess among them) end it and undo their changes on the way out.
bool wait_readable(int fd, double seconds);

}  // namespace opforge
