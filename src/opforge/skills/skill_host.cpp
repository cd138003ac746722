/*
 * Runs skill functions in a separate Python process, one JSON line per request and one per reply,
 * over two pipes the child sees as descriptors 3 and 4. `exchange` stamps each request with an
 * increasing id, writes it whole, then collects reply bytes in `pending_` until a full line
 * arrives and checks that the id matches. While waiting, it polls the reply pipe together with the
 * interrupt wake descriptor. A timeout, broken pipe, unreadable or mismatched reply goes through
 * `fail`, which marks the host unusable, ends the process and throws. `SkillHostPool` keeps usable
 * idle hosts behind a mutex so a running interpreter is reused rather than started again.
 */
#include "opforge/skills/skill_host.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/host_line.hpp"

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptor numbers under which the child receives the request pipe's read end and the reply
// pipe's write end, mapped through `extra_fds`.
constexpr int kChildRequestFd = 3;
constexpr int kChildReplyFd = 4;
// Enough for two SSH round trips of clean-up, each bounded by the host.
constexpr Seconds kInterruptGrace{45};

// Builds the wording for an unexpected stop, e.g. "exit status 1" or "signal 9"; any other variant
// gives "unknown status".
std::string describe_outcome(const ChildOutcome& outcome) {
  if (const auto* exited = std::get_if<Exited>(&outcome)) return fmt::format("exit status {}", exited->code);
  if (const auto* signaled = std::get_if<Signaled>(&outcome)) {
    return fmt::format("signal {}", signaled->signal_number);
  }
  return "unknown status";
}

}  // namespace

SkillHost::SkillHost() {
  const fs::path host_script = libexec_root() / "opforge_skill_host.py";
  // Checking the script first gives a missing installation file its own message instead of a
  // confusing interpreter failure.
  if (!fs::is_regular_file(host_script)) {
    throw RuntimeError(fmt::format("Skill host script does not exist: {}", display_path(host_script)));
  }
  Pipe request_pipe = make_pipe();
  Pipe reply_pipe = make_pipe();
  SpawnOptions options;
  options.argv = {python_interpreter(), display_path(host_script)};
  options.stdin_mode = StreamMode::null;
  // The child gets the read end of the request pipe and the write end of the reply pipe; the
  // parent keeps the opposite ends below.
  options.extra_fds = {{request_pipe.read_end.get(), kChildRequestFd},
                       {reply_pipe.write_end.get(), kChildReplyFd}};
  try {
    process_ = spawn_process(options);
  } catch (const SpawnError& error) {
    throw RuntimeError(fmt::format(
        "Unable to start the Python interpreter '{}' for skill scripts: {}. Set OPFORGE_PYTHON "
        "to a Python 3 interpreter.",
        options.argv[0], std::strerror(error.error_number())));
  }
  // Only the parent's ends are moved into members; the child-side ends stay in the local `Pipe`
  // objects.
  requests_ = std::move(request_pipe.write_end);
  replies_ = std::move(reply_pipe.read_end);
}

SkillHost::~SkillHost() {
  // Closing the request pipe lets an idle host leave on its own; a bounded
  // wait, then the process group is ended.
  requests_.reset();
  // The host gets half a second to exit after its request pipe closes; only then is it terminated,
  // with a one-second limit.
  if (process_.running() && !process_.wait_for(Seconds(0.5))) process_.terminate(Seconds(1));
}

// `usable_` is cleared first so `SkillHostPool::release` drops this host; closing `requests_`
// stops any further write before the throw.
void SkillHost::fail(const std::string& message) {
  usable_ = false;
  requests_.reset();
  if (process_.running()) process_.terminate(Seconds(1));
  throw RuntimeError(message);
}

void SkillHost::write_request(const std::string& line, const std::string& what) {
  std::string_view rest = line;
  // A write may take only part of the line, so the loop advances past what was written; EINTR
  // retries, and any other error ends the host.
  while (!rest.empty()) {
    const ssize_t written = ::write(requests_.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(fmt::format("Skill host is not running; cannot call {}", what));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A line already buffered is returned before reading again; bytes after its newline stay in
// `pending_` for the next call. The deadline covers the whole wait, e.g. a limit of 30 gives "did
// not finish within 30 seconds".
std::string SkillHost::read_reply_line(Seconds limit, const std::string& what) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (true) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
      fail(fmt::format("Skill call {} did not finish within {} seconds", what,
                       static_cast<long long>(limit.count())));
    }
    pollfd fds[2] = {{replies_.get(), POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    // The poll waits at most one second, so the deadline is re-checked at least once a second even
    // when nothing arrives.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(remaining, 1000)));
    // The interrupt is checked after every poll, whichever descriptor woke it, so Ctrl-C during a
    // long call ends it.
    if (pending_interrupt() != 0) {
      // SIGTERM makes the host unwind the running call: it ends the harness
      // (remotely too), removes temporary and remote work directories and
      // closes the SSH connection before it leaves, within the grace time.
      usable_ = false;
      process_.terminate(kInterruptGrace);
      throw_if_interrupted();
    }
    // A poll timeout or error (ready <= 0), or a wake from the interrupt descriptor alone, just
    // loops back to the deadline check.
    if (ready <= 0 || fds[0].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(replies_.get(), buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the host closed its reply end. Waiting up to two seconds lets
    // the message report how it ended.
    usable_ = false;
    const auto outcome = process_.wait_for(Seconds(2));
    fail(fmt::format("Skill host stopped unexpectedly during {} ({})", what,
                     outcome ? describe_outcome(*outcome) : "still running"));
  }
}

Json SkillHost::exchange(Json request, Seconds limit, const std::string& what) {
  if (!usable_) throw RuntimeError("Skill host is no longer usable");
  // The id is checked against the reply below, so a reply to another request is caught rather than
  // returned.
  const long long id = next_id_++;
  request["id"] = id;
  write_request(host_line(request), what);
  const std::string line = read_reply_line(limit, what);
  Json reply;
  try {
    reply = parse_host_line(line);
  } catch (const ValueError&) {
    fail(fmt::format("Skill host sent an unreadable reply during {}", what));
  }
  if (!reply.is_object() || reply.value("id", Json()) != Json(id)) {
    fail(fmt::format("Skill host reply does not match the request for {}", what));
  }
  return reply;
}

SkillHostPool& SkillHostPool::instance() {
  // A function-local static, built on first use; every caller shares this one pool.
  static SkillHostPool pool;
  return pool;
}

std::unique_ptr<SkillHost> SkillHostPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The mutex is held only while taking an idle host; starting a new one happens outside the
      // lock, so a slow interpreter start does not block other callers.
      auto host = std::move(idle_.back());
      idle_.pop_back();
      return host;
    }
  }
  return std::make_unique<SkillHost>();
}

void SkillHostPool::release(std::unique_ptr<SkillHost> host) {
  // An unusable or null host is not kept; returning here destroys it through the `unique_ptr`.
  if (!host || !host->usable()) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(host));
}

void SkillHostPool::shut_down() {
  std::vector<std::unique_ptr<SkillHost>> hosts;
  {
    std::lock_guard lock(mutex_);
    // The hosts are taken out under the lock and destroyed outside it, so each destructor's wait
    // does not hold the mutex.
    hosts.swap(idle_);
  }
  hosts.clear();
}

}  // namespace opforge
