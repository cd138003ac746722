/*
 * Spawns the run-command child with both output streams piped and drives it with one poll loop
 * over stdout, stderr, the cancellation wake descriptor and an exit descriptor. Output goes into
 * BoundedOutput sinks, and the stdout sink passes each line to pick_markers. The loop ends when
 * both pipes close, the deadline passes or the call is cancelled. The child is then reaped within
 * what is left of the limit, and a timeout reports return code 124 with a note appended to stderr.
 */
#include "opforge/mcp/tool_child_run.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "opforge/core/unicode_space.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/mcp/bounded_output.hpp"
#include "opforge/process/process_tree.hpp"

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// SIGTERM first; what is still there after this gets SIGKILL.
constexpr Seconds kEndGrace{2};

void pick_markers(std::string_view line, std::map<std::string, std::string>& markers) {
  for (const std::string& marker : tool_output_markers()) {
    // A prefix match on each line. A later line with the same marker overwrites the earlier value,
    // so the last one wins; "Perf file:  /tmp/p.json " stores the trimmed "/tmp/p.json".
    if (line.substr(0, marker.size()) == marker) {
      markers[marker] = repair_utf8(strip_text(line.substr(marker.size())));
    }
  }
}

}  // namespace

const std::vector<std::string>& tool_output_markers() {
  static const std::vector<std::string> markers{
      "Perf file: ", "Archived result: ", "Profile directory: ", "Remote workspace: "};
  return markers;
}

std::optional<ToolChildRun> run_tool_child(const ToolChildRequest& request,
                                           const CallCancellation& cancellation) {
  SpawnOptions options;
  options.argv = request.argv;
  options.cwd = request.cwd;
  options.environment = request.environment;
  options.stdout_mode = StreamMode::pipe;
  options.stderr_mode = StreamMode::pipe;
  ChildProcess child;
  try {
    child = spawn_process(options);
  } catch (const SpawnError& error) {
    // A spawn failure becomes a RuntimeError naming argv[0], the interpreter, with the errno text.
    throw RuntimeError(
        fmt::format("Unable to start {}: {}", request.argv.front(), std::strerror(error.error_number())));
  }

  ToolChildRun run;
  // The callback fills run.markers while output arrives, before the texts are collected.
  BoundedOutput out([&run](std::string_view line) { pick_markers(line, run.markers); });
  BoundedOutput err;
  // Index i in sinks and streams matches fds[i] below: 0 is stdout and 1 is stderr.
  BoundedOutput* sinks[2] = {&out, &err};
  UniqueFd* streams[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(request.time_limit);
  bool timed_out = false;
  // A grandchild may keep the pipes open after the script ended; its group is
  // ended then, and reading goes on until the pipes close.
  UniqueFd exit_fd = open_exit_fd(child);
  while (streams[0]->valid() || streams[1]->valid()) {
    // Measured again on every pass, so a pass that blocks in poll() still sees the time it used.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      terminate_process_tree(child, kEndGrace);
      break;
    }
    // A stream that is reset or an exit_fd that is dropped presents a negative fd, which poll()
    // ignores. Finished descriptors drop out this way without rebuilding the array.
    pollfd fds[4] = {{streams[0]->get(), POLLIN, 0},
                     {streams[1]->get(), POLLIN, 0},
                     {cancellation.wake_fd(), POLLIN, 0},
                     {exit_fd.get(), POLLIN, 0}};
    // Waits at most 1 s per pass, so the deadline and cancellation are rechecked at least once a
    // second.
    const int ready = ::poll(fds, 4, static_cast<int>(std::min<long long>(remaining.count(), 1000)));
    // Checked before any readiness is handled, so a cancelled call returns without reading the
    // remaining output.
    if (cancellation.cancelled()) {
      terminate_process_tree(child, kEndGrace);
      return std::nullopt;
    }
    // 0 means the poll timed out and -1 means a poll error such as EINTR; both go back to the
    // deadline check.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        streams[i]->reset();
      }
    }
    // The exit descriptor is dropped once it fires so it does not keep waking poll(). If the child
    // has exited, the rest of its group is ended, so any process still holding the pipes lets go
    // and they reach end of file.
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      exit_fd.reset();
      if (child.poll()) end_leftover_group(child, kEndGrace);
    }
  }
  out.finish();
  err.finish();

  std::optional<ChildOutcome> outcome;
  if (!timed_out) {
    const auto remaining = std::chrono::duration_cast<Seconds>(deadline - Clock::now());
    // Waits at least 0.05 s, so a child that closed its pipes just before the deadline can still
    // be reaped. A child still running after that counts as timed out.
    outcome = child.wait_for(std::max(Seconds(0.05), remaining));
    if (!outcome) {
      timed_out = true;
      terminate_process_tree(child, kEndGrace);
    }
  }
  run.stdout_text = out.text();
  run.stderr_text = err.text();
  if (timed_out) {
    run.return_code = kToolTimeoutReturnCode;
    // A newline is added first only when stderr does not already end with one, so the note starts
    // on a line of its own.
    if (!run.stderr_text.empty() && run.stderr_text.back() != '\n') run.stderr_text += '\n';
    run.stderr_text += fmt::format(
        "opforge: the run-eval tool call exceeded its time limit of {:g} s; its process group was "
        "ended.\n",
        request.time_limit.count());
  } else {
    run.return_code = outcome_return_code(*outcome);
  }
  return run;
}

}  // namespace opforge
