// Streaming mode: the child writes to a pseudo-terminal, so it believes it
// talks to a terminal and flushes as it goes. One thread polls the controller
// side (and the interrupt wake fd) and watches for rate limits, the session id
// and stalls; a render worker filters each chunk and shows it at once.
// Nothing is kept beyond the chunks in flight unless the caller collects.
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>

#include "opforge/core/errors.hpp"
#include "opforge/process/launch_support.hpp"
#include "opforge/process/output_filter.hpp"
#include "opforge/process/process_runner.hpp"
#include "opforge/process/process_tree.hpp"
#include "opforge/process/pseudo_terminal.hpp"
#include "opforge/process/render_worker.hpp"
#include "opforge/process/text_decoder.hpp"
#include "opforge/process/transient_failures.hpp"

namespace opforge {
namespace {

using namespace launch_support;

constexpr Seconds WAIT_PERIOD{0.1};
// After EIO the child has closed its side; it normally exits right after.
constexpr Seconds PTY_EIO_EXIT_GRACE{0.1};

// Everything one streaming launch accumulates, bounded in size unless the
// caller collects the output.
class StreamState {
 public:
  StreamState(const ProcessLaunch& launch, OutputFilter* filter, OutputSink& live_output,
              const RenderedChunkSink& rendered_chunk_sink)
      : launch_(launch), filter_(filter), live_output_(live_output), rendered_(rendered_chunk_sink) {}

  void on_bytes(std::string_view bytes, bool end) {
    std::string text = decoder_.decode(bytes, end);
    if (text.empty()) return;
    window_.feed(text);
    last_activity_ = Clock::now();
    if (!session_id_ && launch_.session_id_extractor) session_id_ = launch_.session_id_extractor(text);
    renderer_.submit(std::move(text));
  }

  // Everything read so far is shown, and the filter gives up what it held.
  void flush_filter() {
    renderer_.finish();
    if (filter_ != nullptr) show(filter_->feed("", true));
  }

  void touch() { last_activity_ = Clock::now(); }
  [[nodiscard]] bool stalled() const { return stalled_since(last_activity_, launch_.stall_timeout_seconds); }

  ProcessRun result(LaunchOutcome outcome) {
    renderer_.finish();
    return ProcessRun{outcome, std::move(collected_), "", session_id_, window_.seen()};
  }

 private:
  void render(std::string_view text) {
    if (filter_ == nullptr) {
      show(std::string(text));
    } else {
      show(filter_->feed(text, false));
    }
  }

  void show(const std::string& shown) {
    if (shown.empty()) return;
    if (launch_.collect_stdout) collected_ += shown;
    live_output_.write(shown);
    live_output_.flush();
    if (rendered_) rendered_(shown);
  }

  const ProcessLaunch& launch_;
  OutputFilter* filter_;
  OutputSink& live_output_;
  const RenderedChunkSink& rendered_;
  Utf8Decoder decoder_;
  TransientFailureWindow window_;
  std::string collected_;
  std::optional<std::string> session_id_;
  Clock::time_point last_activity_ = Clock::now();
  // Last, so it stops before anything it renders with goes away.
  RenderWorker renderer_{[this](std::string_view text) { render(text); }};
};

[[noreturn]] void fail_read(int error_number) {
  throw RuntimeError(fmt::format("Reading the agent's terminal failed: {}", std::strerror(error_number)));
}

}  // namespace

ProcessRun run_streaming_process(const ProcessLaunch& launch, OutputFilter* output_filter,
                                 OutputSink& live_output, const RenderedChunkSink& rendered_chunk_sink) {
  PseudoTerminal pty = open_pseudo_terminal();
  SpawnOptions options;
  options.argv = launch.command;
  if (!launch.workdir.empty()) options.cwd = launch.workdir;
  AdoptedProcessReaper adopted(launch.adopted_processes_ended);
  options.environment = adopted.environment(launch.extra_env);
  options.stdin_mode = StreamMode::null;
  options.stdout_mode = StreamMode::inherit;  // replaced by the terminal side below
  options.stderr_mode = StreamMode::inherit;
  options.extra_fds = {{pty.terminal.get(), STDOUT_FILENO}, {pty.terminal.get(), STDERR_FILENO}};
  // A session of its own: the terminal's hang-up and job control stay with
  // the child's tree, and the whole tree is one group we can end.
  options.process_group = ProcessGroupMode::new_session;

  ChildProcess child = spawn_process(options);
  adopted.watch(child);
  pty.terminal.reset();  // the child's copies are the only ones left
  // After the spawn: the child is forked from a process with one thread.
  StreamState state(launch, output_filter, live_output, rendered_chunk_sink);

  char buffer[READ_SIZE];
  while (true) {
    const short events = wait_for_activity(pty.controller.get(), -1, WAIT_PERIOD);
    if (handle_pending_interrupt(child, launch.interrupt_policy)) {
      state.flush_filter();
      return state.result(ChildInterrupted{launch.interrupt_policy->interrupted_return_code});
    }
    if (events != 0) {
      const ssize_t got = ::read(pty.controller.get(), buffer, sizeof buffer);
      if (got < 0) {
        const int error_number = errno;
        if (error_number == EINTR || error_number == EAGAIN) continue;
        if (error_number == EIO && wait_for_exit(child, PTY_EIO_EXIT_GRACE)) break;
        fail_read(error_number);
      }
      if (got > 0) {
        state.on_bytes(std::string_view(buffer, static_cast<std::size_t>(got)), false);
      } else if (child.poll()) {
        break;
      }
    } else {
      if (child.poll()) break;
      if (launch.progress_probe && launch.progress_probe()) state.touch();
    }
    if (state.stalled()) {
      terminate_process_tree(child, STALL_TERMINATION_GRACE);
      // The unfinished line the filter holds is often the question the agent
      // is stuck on.
      state.on_bytes({}, true);
      state.flush_filter();
      return state.result(ChildStalled{});
    }
  }
  state.on_bytes({}, true);
  state.flush_filter();
  end_leftover_group(child, LEFTOVER_GRACE);
  return state.result(ChildFinished{*child.poll()});
}

}  // namespace opforge
