// Buffered mode: stdout and stderr on two pipes, each drained by a reader
// thread; the caller's thread watches for exit, progress, stalls and
// interrupts. One lock guards the captured texts and the activity time.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <poll.h>
#include <thread>

#include "opforge/process/interrupt.hpp"
#include "opforge/process/launch_support.hpp"
#include "opforge/process/output_filter.hpp"
#include "opforge/process/process_runner.hpp"
#include "opforge/process/process_tree.hpp"
#include "opforge/process/text_decoder.hpp"

namespace opforge {
namespace {

using namespace launch_support;

constexpr Seconds POLL_PERIOD{0.05};
constexpr Seconds READER_JOIN_LIMIT{1.0};

// Drains one pipe on its own thread and hands each read to `handler`, with
// `end` set once at end of file. The thread can be stopped at any time (a
// descendant may hold the pipe open for ever), so it never outlives us.
class PipeReader {
 public:
  using Handler = std::function<void(std::string_view bytes, bool end)>;

  PipeReader(UniqueFd fd, Handler handler)
      : fd_(std::move(fd)), stop_(make_pipe()), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { stop(); }

  // Whether the pipe reached its end by `deadline`.
  bool wait_finished(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finished_condition_.wait_until(lock, deadline, [this] { return finished_; });
  }

  // Ends the thread even when the pipe is still open; joins it.
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_.write_end.get(), &byte, 1);
    thread_.join();
  }

  [[nodiscard]] std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() noexcept {
    std::exception_ptr error;
    try {
      read_until_end();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    error_ = error;
    finished_ = true;
    finished_condition_.notify_all();
  }

  void read_until_end() {
    char buffer[READ_SIZE];
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.read_end.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got > 0) {
        handler_(std::string_view(buffer, static_cast<std::size_t>(got)), false);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        handler_({}, true);
        return;
      }
    }
  }

  UniqueFd fd_;
  Pipe stop_;
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable finished_condition_;
  bool finished_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// What both readers and the caller's thread share, under one lock.
struct Capture {
  std::mutex mutex;
  std::string stdout_text;
  std::string stderr_text;
  Clock::time_point last_activity = Clock::now();

  void touch() {
    std::lock_guard lock(mutex);
    last_activity = Clock::now();
  }
};

// Text-mode decoding of one pipe: UTF-8 with replacement, universal newlines.
class PipeText {
 public:
  std::string decode(std::string_view bytes, bool end) {
    return newlines_.translate(decoder_.decode(bytes, end), end);
  }

 private:
  Utf8Decoder decoder_;
  NewlineTranslator newlines_;
};

}  // namespace

ProcessRun run_buffered_process(const ProcessLaunch& launch, OutputFilter* output_filter) {
  SpawnOptions options;
  options.argv = launch.command;
  if (!launch.workdir.empty()) options.cwd = launch.workdir;
  AdoptedProcessReaper adopted(launch.adopted_processes_ended);
  options.environment = adopted.environment(launch.extra_env);
  options.stdin_mode = StreamMode::null;
  options.stdout_mode = StreamMode::pipe;
  options.stderr_mode = StreamMode::pipe;
  options.process_group =
      launch.interrupt_policy ? ProcessGroupMode::new_session : ProcessGroupMode::new_group;

  // Declared before the child and the readers: the readers use them and are
  // stopped (destroyed) first on every path.
  Capture capture;
  PipeText stdout_decoding;
  PipeText stderr_decoding;
  SessionIdLineBuffer session(launch.session_id_extractor);

  ChildProcess child = spawn_process(options);
  adopted.watch(child);
  const UniqueFd exit_fd = open_exit_fd(child);
  capture.touch();

  // Only this reader touches the filter and the session buffer until it is
  // stopped; the caller's thread flushes them afterwards.
  PipeReader stdout_reader(std::move(child.stdout_pipe()), [&](std::string_view bytes, bool end) {
    const std::string text = stdout_decoding.decode(bytes, end);
    if (text.empty()) return;
    const std::string shown = output_filter != nullptr ? output_filter->feed(text, false) : text;
    {
      std::lock_guard lock(capture.mutex);
      capture.stdout_text += shown;
      capture.last_activity = Clock::now();
    }
    session.feed(text);
  });
  PipeReader stderr_reader(std::move(child.stderr_pipe()), [&](std::string_view bytes, bool end) {
    const std::string text = stderr_decoding.decode(bytes, end);
    if (text.empty()) return;
    std::lock_guard lock(capture.mutex);
    capture.stderr_text += text;
    capture.last_activity = Clock::now();
  });

  // Once per launch, both readers against one deadline: a process that left
  // the group may hold the pipes for ever, and we stop reading after the limit.
  auto stop_readers = [&] {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(READER_JOIN_LIMIT);
    stdout_reader.wait_finished(deadline);
    stderr_reader.wait_finished(deadline);
    stdout_reader.stop();
    stderr_reader.stop();
    for (PipeReader* reader : {&stdout_reader, &stderr_reader}) {
      if (auto error = reader->error()) std::rethrow_exception(error);
    }
  };
  auto finish = [&](LaunchOutcome outcome) {
    session.finish();
    if (output_filter != nullptr) {
      const std::string rest = output_filter->feed("", true);
      std::lock_guard lock(capture.mutex);
      capture.stdout_text += rest;
    }
    std::lock_guard lock(capture.mutex);
    return ProcessRun{outcome, std::move(capture.stdout_text), std::move(capture.stderr_text),
                      session.session_id(), false};
  };

  while (true) {
    wait_for_activity(-1, exit_fd.get(), POLL_PERIOD);
    for (PipeReader* reader : {&stdout_reader, &stderr_reader}) {
      if (auto error = reader->error()) {
        terminate_process_tree(child, STALL_TERMINATION_GRACE);
        std::rethrow_exception(error);
      }
    }
    if (handle_pending_interrupt(child, launch.interrupt_policy)) {
      stop_readers();
      return finish(ChildInterrupted{launch.interrupt_policy->interrupted_return_code});
    }
    if (child.poll()) break;
    if (launch.progress_probe && launch.progress_probe()) capture.touch();
    Clock::time_point last_activity;
    {
      std::lock_guard lock(capture.mutex);
      last_activity = capture.last_activity;
    }
    if (stalled_since(last_activity, launch.stall_timeout_seconds)) {
      terminate_process_tree(child, STALL_TERMINATION_GRACE);
      adopted.finish();
      stop_readers();
      return finish(ChildStalled{});
    }
  }
  end_leftover_group(child, LEFTOVER_GRACE);
  adopted.finish();
  stop_readers();
  return finish(ChildFinished{*child.poll()});
}

}  // namespace opforge
