/*
 * Starts child programs with posix_spawnp and tracks them until they are reaped. spawn_process
 * turns SpawnOptions into file actions (stream wiring, descriptor closing, working directory) and
 * attributes (signal defaults, empty mask, new group or session), then fills a ChildProcess with
 * the pid, our pipe ends and whether it leads its group. ChildProcess caches the first reaped
 * outcome in `status_`, so poll, wait_for, terminate and signal_group stop calling waitpid or kill
 * once it is set. run_captured drains both pipes until each hits end of file, then waits for the
 * exit, all against a single deadline.
 */
#include "opforge/process/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "opforge/core/errors.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/process/process_tree.hpp"

extern char** environ;  // NOLINT: POSIX global

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// Any status that is neither a normal exit nor a signal death is reported as Exited{1}.
ChildOutcome decode_status(int status) {
  if (WIFEXITED(status)) return Exited{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return Signaled{WTERMSIG(status)};
  return Exited{1};
}

// Non-copyable so the destroy call runs exactly once for each init; SpawnAttributes below follows
// the same pattern.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// Wires one standard stream of the child; returns our end of its pipe. The
// child's end goes to `child_ends`, which must stay open until the spawn: the
// file actions name it by number and run only then.
UniqueFd prepare_stream(SpawnFileActions& actions, StreamMode mode, int child_fd,
                        std::vector<UniqueFd>& child_ends) {
  // Inherit adds no action, so the child keeps our descriptor at that number and we hold no end.
  if (mode == StreamMode::inherit) return {};
  if (mode == StreamMode::null) {
    posix_spawn_file_actions_addopen(actions.get(), child_fd, "/dev/null",
                                     child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    return {};
  }
  // For stdout the child writes, so the write end is dup2'ed onto 1 and we keep the read end; for
  // stdin it is the other way round.
  Pipe pipe = make_pipe();
  const bool child_reads = child_fd == STDIN_FILENO;
  UniqueFd& child_end = child_reads ? pipe.read_end : pipe.write_end;
  posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), child_fd);
  child_ends.push_back(std::move(child_end));
  return child_reads ? std::move(pipe.write_end) : std::move(pipe.read_end);
}

}  // namespace

// Both ends are close-on-exec; only a descriptor that a file action dup2's into the child survives
// its exec.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RuntimeError(fmt::format("pipe2 failed: {}", std::strerror(errno)));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// For example, Signaled{15} gives -15; TimedOut and SpawnFailed give 1.
int outcome_return_code(const ChildOutcome& outcome) {
  if (const auto* exited = std::get_if<Exited>(&outcome)) return exited->code;
  if (const auto* signaled = std::get_if<Signaled>(&outcome)) return -signaled->signal_number;
  return 1;
}

// The source's pid becomes -1, so its destructor sees nothing running and signals nobody.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is ended first; otherwise it would be left running and unreaped.
    if (running()) terminate();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    status_ = std::move(other.status_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) terminate(Seconds(1));
}

std::optional<ChildOutcome> ChildProcess::poll() {
  // Once reaped, the pid may belong to another process, so waitpid is never called again.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // A result of 0 means the child still runs, and `status_` stays empty.
  if (result == pid_) {
    status_ = decode_status(status);
  } else if (result < 0) {
    status_ = Exited{1};  // not our child any more; nothing left to wait for
  }
  return status_;
}

std::optional<ChildOutcome> ChildProcess::wait_for(Seconds limit) {
  // The deadline is taken before the first poll, so time spent there counts against `limit`.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (auto outcome = poll()) return outcome;
  // The exit descriptor wakes the wait the moment the child ends; without
  // one (an old kernel) short sleeps of growing length stand in.
  const UniqueFd exited = open_exit_fd(*this);
  // The fallback sleeps take 200, 400, 800 and so on up to 12800 µs, after which each is capped at
  // 20000 µs.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    if (auto outcome = poll()) return outcome;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    if (exited.valid()) {
      // Rounding up turns a remainder of 0.3 ms into 1 ms rather than a zero-timeout busy loop;
      // each wait is capped at one second.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd ready{exited.get(), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left, 1, 1000)));
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
}

void ChildProcess::signal_group(int signal_number) const {
  // A negative pid signals the whole group; after reaping, nothing is sent, since the pid may have
  // been reused.
  if (pid_ > 0 && !status_) ::kill(leads_group_ ? -pid_ : pid_, signal_number);
}

ChildOutcome ChildProcess::terminate(Seconds grace) {
  if (auto outcome = poll()) {
    if (leads_group_) ::kill(-pid_, SIGKILL);  // leftovers of the group, if any
    return *outcome;
  }
  signal_group(SIGTERM);
  // SIGTERM went to the group; the child gets `grace` to exit before the group is killed.
  if (auto outcome = wait_for(grace)) {
    if (leads_group_) ::kill(-pid_, SIGKILL);
    return *outcome;
  }
  signal_group(SIGKILL);
  if (auto outcome = wait_for(Seconds(5))) return *outcome;
  // Still not reaped five seconds after SIGKILL: the outcome is recorded anyway, so running()
  // turns false and the destructor does not try again.
  status_ = Signaled{SIGKILL};
  return *status_;
}

ChildProcess spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) throw ValueError("Cannot start a process without a program");
  SpawnFileActions actions;
  SpawnAttributes attributes;
  ChildProcess child;
  // Closed in the parent once the child has its copies (end of this scope).
  std::vector<UniqueFd> child_ends;
  // `child_ends` is destroyed at the end of this function, after the spawn, closing the parent's
  // copies of the child's pipe ends.
  child.stdin_ = prepare_stream(actions, options.stdin_mode, STDIN_FILENO, child_ends);
  child.stdout_ = prepare_stream(actions, options.stdout_mode, STDOUT_FILENO, child_ends);
  child.stderr_ = prepare_stream(actions, options.stderr_mode, STDERR_FILENO, child_ends);
  int highest_passed = STDERR_FILENO;
  // Extra descriptors are dup2'ed before the closes below. For example, with {(7,4)} the highest
  // is 4: descriptor 3 is closed, 4 is kept, and everything from 5 up is closed.
  for (const auto& [parent_fd, child_fd] : options.extra_fds) {
    posix_spawn_file_actions_adddup2(actions.get(), parent_fd, child_fd);
    highest_passed = std::max(highest_passed, child_fd);
  }
  // The child gets the descriptors we hand it and no others: a descriptor
  // opened without O_CLOEXEC (the show-output log's stream, anything we
  // inherited) would otherwise reach every agent and its descendants.
  for (int fd = STDERR_FILENO + 1; fd < highest_passed; ++fd) {
    const bool passed = std::any_of(options.extra_fds.begin(), options.extra_fds.end(),
                                    [fd](const auto& pair) { return pair.second == fd; });
    if (!passed) posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), highest_passed + 1);
  if (options.cwd) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  }

  // Default signal dispositions and an empty mask, so our handlers and
  // ignored SIGPIPE do not leak into the child.
  sigset_t defaults;
  // These signals go back to their default action in the child, whatever our handlers or ignores
  // are.
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.process_group == ProcessGroupMode::new_group) {
    // Group 0 means the child's own pid becomes its group id.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (options.process_group == ProcessGroupMode::new_session) {
    flags |= POSIX_SPAWN_SETSID;  // glibc extension; also makes a new group
  }
  posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags));

  std::vector<char*> argv;
  for (const auto& word : options.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  // `env_entries` must outlive the spawn call, since `envp` points into its strings.
  if (options.environment) {
    env_entries = environment_entries(*options.environment);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no slash, and it returns an error number instead
  // of setting errno.
  const int error = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                                 options.environment ? envp.data() : environ);
  if (error != 0) throw SpawnError(options.argv[0], error);
  child.pid_ = pid;
  // New group and new session both make the child a group leader; inherit does not, so signals
  // then reach the child alone.
  child.leads_group_ = options.process_group != ProcessGroupMode::inherit;
  return child;
}

SpawnError::SpawnError(const std::string& program, int error_number)
    : RuntimeError(fmt::format("Unable to start {}: {}", program, std::strerror(error_number))),
      error_number_(error_number) {}

CapturedRun run_captured(const SpawnOptions& options, Seconds limit) {
  // Only the two output streams are overridden; every other option is the caller's.
  SpawnOptions captured = options;
  captured.stdout_mode = StreamMode::pipe;
  captured.stderr_mode = StreamMode::pipe;
  ChildProcess child;
  try {
    child = spawn_process(captured);
  } catch (const SpawnError& error) {
    return CapturedRun{SpawnFailed{error.error_number()}, "", ""};
  }
  // Exited{0} is a placeholder; every path below overwrites it.
  CapturedRun run{Exited{0}, "", ""};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  UniqueFd* streams[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::string* texts[2] = {&run.stdout_text, &run.stderr_text};
  // A stream that reached its end is reset; poll skips its negative descriptor, and the loop ends
  // once both are closed.
  while (streams[0]->valid() || streams[1]->valid()) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      child.terminate();
      run.outcome = TimedOut{};
      return run;
    }
    pollfd fds[3] = {{streams[0]->get(), POLLIN, 0}, {streams[1]->get(), POLLIN, 0},
                     {interrupt_wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
    // The flag is checked after every poll, even a timed-out one; the child is ended before
    // InterruptedError is raised.
    if (pending_interrupt() != 0) {
      child.terminate();
      throw_if_interrupted();
    }
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i]->reset();
      }
    }
  }
  const auto remaining = deadline - Clock::now();
  // After both pipes close, the child gets whatever time remains, but at least 0.05 s, even when
  // the output ended right at the deadline.
  if (auto outcome = child.wait_for(std::max(Seconds(0.05), std::chrono::duration_cast<Seconds>(remaining)))) {
    run.outcome = *outcome;
  } else {
    child.terminate();
    run.outcome = TimedOut{};
  }
  return run;
}

}  // namespace opforge
