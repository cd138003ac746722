#pragma once
// Starting child programs from argument vectors (never a shell string), each
// in its own process group so that a whole tree can be ended at once.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge {

using Seconds = std::chrono::duration<double>;

enum class StreamMode { inherit, pipe, null };

// Where the child stands among process groups.
enum class ProcessGroupMode {
  new_group,    // a group of its own, so a whole tree can be ended at once
  new_session,  // a session and group of its own, without our controlling terminal
  inherit,      // our own group: it keeps the terminal's foreground (interactive use)
};

struct SpawnOptions {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Full environment of the child; absent inherits ours.
  std::optional<EnvironmentMap> environment;
  StreamMode stdin_mode = StreamMode::null;
  StreamMode stdout_mode = StreamMode::inherit;
  StreamMode stderr_mode = StreamMode::inherit;
  // Parent descriptors handed to the child under the given numbers (>= 3).
  std::vector<std::pair<int, int>> extra_fds;
  ProcessGroupMode process_group = ProcessGroupMode::new_group;
};

// How a child ended.
struct Exited {
  int code;
};
struct Signaled {
  int signal_number;
};
struct TimedOut {};
struct SpawnFailed {
  int error_number;
};
using ChildOutcome = std::variant<Exited, Signaled, TimedOut, SpawnFailed>;

// The exit code a caller reports: the code, or minus the signal number, or 1.
int outcome_return_code(const ChildOutcome& outcome);

// A running child. Destroying one that still runs ends its process group.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0 && !status_; }
  // False when the child shares our process group; signals then go to it alone.
  [[nodiscard]] bool leads_group() const { return leads_group_; }
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Reaps the child if it has ended; returns its outcome then.
  std::optional<ChildOutcome> poll();
  // Waits at most `limit`; absent when the child still runs.
  std::optional<ChildOutcome> wait_for(Seconds limit);
  // SIGTERM to the group, SIGKILL after `grace`, then reaps.
  ChildOutcome terminate(Seconds grace = Seconds(2));
  // Sends a signal to the whole process group (to the child alone when it
  // leads none).
  void signal_group(int signal_number) const;

 private:
  friend ChildProcess spawn_process(const SpawnOptions& options);
  pid_t pid_ = -1;
  bool leads_group_ = true;
  std::optional<ChildOutcome> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The program could not be started (not found, not executable).
class SpawnError : public RuntimeError {
 public:
  SpawnError(const std::string& program, int error_number);
  [[nodiscard]] int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Raises SpawnError when the program cannot be started.
ChildProcess spawn_process(const SpawnOptions& options);

struct CapturedRun {
  ChildOutcome outcome;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs to completion with both streams captured. Past `limit` the process
// group is ended and the outcome is TimedOut. A pending interrupt ends the
// child and raises InterruptedError. A program that cannot be started gives
// SpawnFailed rather than an exception.
CapturedRun run_captured(const SpawnOptions& options, Seconds limit);

}  // namespace opforge
