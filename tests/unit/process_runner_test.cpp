// The process runner against a scriptable fake child
// (tests/fakes/process/fake_child.sh): capture, pseudo-terminal streaming,
// stalls, progress probes, interrupts and what a child leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "opforge/core/errors.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/process/output_filter.hpp"
#include "opforge/process/process_runner.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::process_gone;

using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Wall time since start in fractional seconds on the steady clock, used by the timing bounds
// below.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the fake child script under sh with each step as its own argument, for example {"out:abc",
// "sleep:30"}.
std::vector<std::string> fake(const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {"sh", (testing::source_dir() / "tests/fakes/process/fake_child.sh").string()};
  argv.insert(argv.end(), steps.begin(), steps.end());
  return argv;
}

// A pty ends lines with "\r\n"; removing every \r lets pipe and pty output be compared against one
// expected string.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Finds "session: <id>" anywhere in a piece of output.
std::optional<std::string> find_session(std::string_view text) {
  // Takes the text after the first "session: " up to the next \r or \n, or to the end;
  // "x\nsession: s-1\r\n" gives "s-1". The offset 9 is the length of "session: ".
  const std::size_t at = text.find("session: ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + 9;
  const std::size_t end = text.find_first_of("\r\n", start);
  if (end == std::string_view::npos) return std::string(text.substr(start));
  return std::string(text.substr(start, end - start));
}

// Upper-cases complete lines and holds back an unfinished one until flushed.
class UpperLineFilter final : public OutputFilter {
 public:
  // Buffers input and releases only up to and including the last newline, or everything on flush;
  // feeding "ab\ncd" returns "AB\n" and keeps "cd". The cast through unsigned char keeps bytes
  // above 127 valid for toupper.
  std::string feed(std::string_view text, bool flush) override {
    pending_ += text;
    const std::size_t newline = pending_.rfind('\n');
    const std::size_t cut = flush ? pending_.size() : newline == std::string::npos ? 0 : newline + 1;
    if (cut == 0) return {};
    std::string out = pending_.substr(0, cut);
    pending_.erase(0, cut);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

 private:
  std::string pending_;
};

// Polls every 10 ms for up to 10 s until the file holds a positive pid. On timeout it returns -1,
// and it records a failure only when the wait was not cancelled through stop.
pid_t wait_for_pid_file(const fs::path& path, std::stop_token stop = {}) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && !stop.stop_requested()) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!stop.stop_requested()) ADD_FAILURE() << "no pid file " << path;
  return -1;
}


// shown is what reached the sink, rendered is what the render callback received, and seconds is
// the wall time of the whole run.
struct Observed {
  AgentResult result;
  std::string shown;
  std::string rendered;
  double seconds = 0;
};

Observed run(const ProcessLaunch& launch, OutputFilter* filter = nullptr) {
  StringSink sink;
  std::string rendered;
  const auto start = Clock::now();
  // Every rendered piece must be non-empty; the pieces are joined so tests can compare rendered
  // with shown.
  AgentResult result = run_process(launch, filter, sink, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    rendered += piece;
  });
  return Observed{std::move(result), sink.text(), std::move(rendered), seconds_since(start)};
}

// Tests that behave the same whether output comes through pipes or a pty.
class ProcessModeTest : public ::testing::TestWithParam<ProcessMode> {
 protected:
  // signal_when_ready signals this very process, so the handlers must be in place first; TearDown
  // restores the default dispositions and clears any interrupt left pending.
  void SetUp() override {
    install_interrupt_handlers();
    clear_interrupt();
  }
  void TearDown() override {
    clear_interrupt();
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
  }

  // A stall timeout of 0 turns the stall watch off, as the "unwatched" run below shows.
  ProcessLaunch launch(const std::vector<std::string>& steps, double stall_timeout = 0) const {
    ProcessLaunch launch;
    launch.command = fake(steps);
    launch.workdir = dir_.path();
    launch.mode = GetParam();
    launch.stall_timeout_seconds = stall_timeout;
    return launch;
  }

  // Sends `signal_number` to ourselves once the child has written `pid_file`;
  // a launch that failed early cancels it by leaving scope.
  static std::jthread signal_when_ready(fs::path pid_file, int signal_number) {
    // The thread waits for the pid file, then 100 ms more, before signalling the test process
    // itself. If the jthread is destroyed first, its stop request ends the wait and no signal is
    // sent.
    return std::jthread([pid_file = std::move(pid_file), signal_number](std::stop_token stop) {
      if (wait_for_pid_file(pid_file, stop) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), signal_number);
    });
  }

  TempDir dir_;
};

TEST_P(ProcessModeTest, SilentChildStallsWithTheOutputSeenSoFar) {
  // With a 0.3 s timeout and a 30 s sleep, the run ends stalled with return code 1 and keeps the
  // "abc" printed before the silence.
  const Observed stalled = run(launch({"out:abc", "sleep:30"}, 0.3));
  EXPECT_TRUE(stalled.result.stalled);
  EXPECT_EQ(stalled.result.return_code, 1);
  EXPECT_EQ(stalled.result.stdout_text, "abc");
  EXPECT_FALSE(stalled.result.succeeded());

  // The same kind of silence with timeout 0 is not watched, so the child finishes normally with
  // code 0.
  const Observed unwatched = run(launch({"out:abc", "sleep:0.5", "exit:0"}, 0));
  EXPECT_FALSE(unwatched.result.stalled);
  EXPECT_EQ(unwatched.result.return_code, 0);
}

TEST_P(ProcessModeTest, StallEndsTheWholeGroupEvenWhenSigtermIsIgnored) {
  const fs::path child_pid = dir_ / "child.pid";
  const fs::path grandchild_pid = dir_ / "grandchild.pid";
  // The child ignores SIGTERM and spawns a grandchild, yet both pids must be gone afterwards, so
  // ending a stall has to go past SIGTERM and reach the whole group.
  const Observed stalled =
      run(launch({"pidfile:" + child_pid.string(), "ignore:TERM", "grandchild:" + grandchild_pid.string(),
                  "out:abc", "sleep:30"},
                 0.3));
  EXPECT_TRUE(stalled.result.stalled);
  EXPECT_EQ(stalled.result.stdout_text, "abc");
  EXPECT_TRUE(process_gone(wait_for_pid_file(child_pid)));
  EXPECT_TRUE(process_gone(wait_for_pid_file(grandchild_pid)));
}

TEST_P(ProcessModeTest, ProgressProbePostponesTheStall) {
  // Timings leave room for a loaded machine (sanitizer builds in parallel).
  ProcessLaunch alive = launch({"out:start", "sleep:2.5", "out:done", "exit:0"}, 1.0);
  // A probe that always reports progress keeps the 1 s timeout from firing during the 2.5 s
  // silence.
  alive.progress_probe = [] { return std::optional<double>(1.0); };
  const Observed finished = run(alive);
  EXPECT_FALSE(finished.result.stalled);
  EXPECT_EQ(finished.result.stdout_text, "startdone");

  // Progress until 1.5 s, then none: the stall comes 1 s after the last
  // report (made at most one 0.1 s wait before 1.5 s), not 1 s after the
  // last output.
  ProcessLaunch fading = launch({"out:start", "sleep:30"}, 1.0);
  const auto fading_start = Clock::now();
  fading.progress_probe = [fading_start]() -> std::optional<double> {
    if (seconds_since(fading_start) < 1.5) return 1.0;
    return std::nullopt;
  };
  const Observed stalled = run(fading);
  EXPECT_TRUE(stalled.result.stalled);
  // The last report comes no earlier than about 1.4 s; adding the 1 s timeout gives 2.4 s, and
  // 2.35 leaves some slack.
  EXPECT_GE(stalled.seconds, 2.35);
}

TEST_P(ProcessModeTest, StandardInputIsTheNullDevice) {
  // Our own stdin is an open pipe nobody writes to: a child that inherited
  // it would wait for ever (here: until the stall).
  Pipe pipe = make_pipe();
  // Our stdin is swapped for the pipe's read end and restored right after the run. The
  // "stdin-eof:0" line with no stall under the 5 s timeout shows the child hit end of input
  // instead of blocking.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(pipe.read_end.get(), STDIN_FILENO), STDIN_FILENO);
  const Observed observed = run(launch({"stdin", "exit:0"}, 5));
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_FALSE(observed.result.stalled);
  EXPECT_EQ(without_cr(observed.result.stdout_text), "stdin-eof:0\n");
}

TEST_P(ProcessModeTest, MissingProgramRaises) {
  // The command is replaced with a program name that cannot be found; run_process throws
  // SpawnError instead of returning a result.
  ProcessLaunch missing = launch({});
  missing.command = {"opforge-no-such-agent-program"};
  EXPECT_THROW(run(missing), SpawnError);
}

TEST_P(ProcessModeTest, LeftoversInTheChildsGroupAreEndedAfterANormalExit) {
  const fs::path grandchild_pid = dir_ / "grandchild.pid";
  // The grandchild left in the child's group is ended even though the child exits cleanly with
  // code 0.
  const Observed observed =
      run(launch({"grandchild:" + grandchild_pid.string(), "out:done", "exit:0"}, 0));
  EXPECT_EQ(observed.result.return_code, 0);
  EXPECT_EQ(observed.result.stdout_text, "done");
  EXPECT_TRUE(process_gone(wait_for_pid_file(grandchild_pid)));
}

TEST_P(ProcessModeTest, InterruptsEndTheChildGroupAndUnwind) {
  struct Case {
    int signal_number;
    std::optional<InterruptPolicy> policy;  // a policy absorbs SIGINT only
  };
  // SIGTERM raises even with a policy set, and SIGINT and SIGHUP raise without one. Each must
  // throw InterruptedError carrying its signal number, with child and grandchild gone.
  for (const Case& c : {Case{SIGINT, std::nullopt}, Case{SIGTERM, InterruptPolicy{}},
                        Case{SIGHUP, std::nullopt}}) {
    SCOPED_TRACE(c.signal_number);
    const fs::path child_pid = dir_ / ("child" + std::to_string(c.signal_number));
    const fs::path grandchild_pid = dir_ / ("grandchild" + std::to_string(c.signal_number));
    ProcessLaunch interrupted = launch(
        {"pidfile:" + child_pid.string(), "grandchild:" + grandchild_pid.string(), "sleep:30"}, 0);
    interrupted.interrupt_policy = c.policy;
    // The signal waits for the grandchild's pid file, written after the child's, so both processes
    // exist when it arrives.
    std::jthread signaller = signal_when_ready(grandchild_pid, c.signal_number);
    try {
      run(interrupted);
      ADD_FAILURE() << "no InterruptedError";
    } catch (const InterruptedError& error) {
      EXPECT_EQ(error.signal_number(), c.signal_number);
    }
    // The signaller is joined before the pids are checked, and clear_interrupt resets the pending
    // interrupt so the next case starts clean.
    signaller.join();
    EXPECT_TRUE(process_gone(wait_for_pid_file(child_pid)));
    EXPECT_TRUE(process_gone(wait_for_pid_file(grandchild_pid)));
    clear_interrupt();
  }
}

TEST_P(ProcessModeTest, PolicyTurnsSigintIntoAnOrderlyStopWithItsReturnCode) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"exits on the first SIGINT", {"on-int:bye:5"}},
      {"ignores SIGINT and is killed", {"ignore:INT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path child_pid = dir_ / (c.name + ".pid");
    std::vector<std::string> steps = c.steps;
    // The pid file is written after the case's signal steps, so SIGINT arrives only once the
    // child's reaction is set up.
    steps.push_back("pidfile:" + child_pid.string());
    steps.push_back("sleep:30");
    ProcessLaunch interrupted = launch(steps, 0);
    // The 42 is expected back as the return code in both cases, whether the child exits on SIGINT
    // or ignores it and is killed.
    interrupted.interrupt_policy = InterruptPolicy{0.5, 0.3, 42};
    std::jthread signaller = signal_when_ready(child_pid, SIGINT);
    const Observed observed = run(interrupted);
    signaller.join();
    EXPECT_EQ(observed.result.return_code, 42);
    EXPECT_FALSE(observed.result.stalled);
    EXPECT_EQ(pending_interrupt(), 0);  // consumed: the caller carries on
    EXPECT_TRUE(process_gone(wait_for_pid_file(child_pid)));
  }
}

// Every ProcessModeTest runs once over pipes (buffered) and once over a pty (streaming), with test
// names taken from process_mode_name.
INSTANTIATE_TEST_SUITE_P(PipesAndPty, ProcessModeTest,
                         ::testing::Values(ProcessMode::buffered, ProcessMode::streaming),
                         [](const auto& param_info) { return std::string(process_mode_name(param_info.param)); });

class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessLaunch launch(ProcessMode mode, const std::vector<std::string>& steps) const {
    ProcessLaunch launch;
    launch.command = fake(steps);
    launch.workdir = dir_.path();
    launch.mode = mode;
    return launch;
  }
  TempDir dir_;
};

TEST_F(ProcessRunnerTest, BufferedCapturesBothStreamsAndFiltersOnlyStdout) {
  UpperLineFilter filter;
  // Expected stdout: the CRLF becomes \n, and the octal byte \377 becomes the UTF-8 replacement
  // character EF BF BD. The unterminated tail is upper-cased because the filter is flushed at the
  // end, and stderr is kept but not filtered.
  ProcessLaunch buffered = launch(ProcessMode::buffered,
                                  {"out:one\r\ntwo\n", "err:warn\n", "fmt:\\377", "out:tail", "exit:3"});
  const Observed observed = run(buffered, &filter);
  EXPECT_EQ(observed.result.return_code, 3);
  EXPECT_EQ(observed.result.stdout_text, "ONE\nTWO\n\xEF\xBF\xBDTAIL");
  EXPECT_EQ(observed.result.stderr_text, "warn\n");
  EXPECT_EQ(observed.shown, "");  // nothing shown live
  EXPECT_FALSE(observed.result.retryable_failure);
}

// A process that left the child's group keeps both pipes open; we stop
// reading a second after the child's exit, not a second per reader per look.
TEST_F(ProcessRunnerTest, BufferedReturnsWithinASecondWhenAnEscapedProcessHoldsThePipes) {
  // The daemon keeps running after the test, so the test kills it itself; the 2.0 s bound checks
  // the one-second cut-off after the child's exit.
  const fs::path daemon_pid = dir_ / "daemon.pid";
  const Observed observed =
      run(launch(ProcessMode::buffered, {"daemon:" + daemon_pid.string(), "out:done", "exit:0"}));
  const pid_t daemon = wait_for_pid_file(daemon_pid);
  if (daemon > 0) ::kill(daemon, SIGKILL);
  EXPECT_EQ(observed.result.return_code, 0);
  EXPECT_EQ(observed.result.stdout_text, "done");
  EXPECT_LT(observed.seconds, 2.0);
}

TEST_F(ProcessRunnerTest, BufferedFindsSessionIdsAcrossReads) {
  struct Case {
    std::vector<std::string> steps;
    std::optional<std::string> expected;
  };
  // A session id split across two writes 0.2 s apart is joined ("ab" + "cd" gives "abcd"), and the
  // first match wins over "session: later". Unterminated output still yields "zz" at the end, and
  // no match gives nullopt.
  const std::vector<Case> cases = {
      {{"out:noise\nsession: ab", "sleep:0.2", "out:cd\nsession: later\n", "exit:0"}, "abcd"},
      {{"out:x\nsession: z", "sleep:0.2", "out:z", "exit:0"}, "zz"},
      {{"out:nothing here\n", "exit:0"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> offered;
    ProcessLaunch buffered = launch(ProcessMode::buffered, c.steps);
    buffered.session_id_extractor = [&offered](std::string_view line) -> std::optional<std::string> {
      offered.emplace_back(line);
      // rfind with position 0 is a starts-with test; only lines that begin with the marker are
      // parsed.
      if (line.rfind("session: ", 0) != 0) return std::nullopt;
      return find_session(line);
    };
    EXPECT_EQ(run(buffered).result.session_id, c.expected);
    // Every offered line except possibly the last ends in '\n', so the extractor only sees whole
    // lines.
    for (std::size_t i = 0; i + 1 < offered.size(); ++i) EXPECT_EQ(offered[i].back(), '\n');
  }
}

TEST_F(ProcessRunnerTest, ExtraEnvironmentIsSetOverOurs) {
  ProcessLaunch buffered = launch(ProcessMode::buffered, {"env:OPFORGE_PROCESS_PROBE", "env:HOME", "exit:0"});
  buffered.extra_env = EnvironmentMap{{"OPFORGE_PROCESS_PROBE", "v1"}};
  // The extra variable is added while HOME still comes from our own environment; "<unset>" covers
  // a run without HOME.
  EXPECT_EQ(run(buffered).result.stdout_text, "v1\n" + get_env("HOME").value_or("<unset>") + "\n");
}

TEST_F(ProcessRunnerTest, StreamingShowsFilteredOutputLiveThroughATerminal) {
  UpperLineFilter filter;
  // "TTY" shows the child sees a terminal. stderr joins the terminal output, so stderr_text is
  // empty. A three-byte UTF-8 sequence split over two writes 0.2 s apart arrives whole, and the
  // session id is found in the live stream.
  ProcessLaunch streaming = launch(ProcessMode::streaming, {"tty", "out:session: s-1\n", "err:to stderr\n",
                                                            "fmt:\\344\\270", "sleep:0.2", "fmt:\\255", "out:tail",
                                                            "exit:3"});
  streaming.session_id_extractor = find_session;
  const Observed observed = run(streaming, &filter);
  const std::string expected = "TTY\nSESSION: S-1\nTO STDERR\n\xE4\xB8\xADTAIL";
  EXPECT_EQ(observed.result.return_code, 3);
  EXPECT_EQ(without_cr(observed.shown), expected);
  EXPECT_EQ(observed.rendered, observed.shown);
  EXPECT_EQ(without_cr(observed.result.stdout_text), expected);
  EXPECT_EQ(observed.result.stderr_text, "");
  EXPECT_EQ(observed.result.session_id, "s-1");

  UpperLineFilter second_filter;
  // With collect_stdout off, the output is still shown but stdout_text stays empty; a fresh filter
  // avoids text held back from the first run.
  streaming.collect_stdout = false;
  const Observed uncollected = run(streaming, &second_filter);
  EXPECT_EQ(without_cr(uncollected.shown), expected);
  EXPECT_EQ(uncollected.result.stdout_text, "");
}

TEST_F(ProcessRunnerTest, StreamingFlagsTransientFailureTextSplitOverReads) {
  ProcessLaunch split = launch(ProcessMode::streaming,
                               {"out:{\"error\": \"429 Too Man", "sleep:0.2", "out:Y Requests\"}\n", "exit:1"});
  const Observed flagged = run(split);
  EXPECT_TRUE(flagged.result.retryable_failure);
  EXPECT_EQ(flagged.result.return_code, 1);

  EXPECT_FALSE(run(launch(ProcessMode::streaming, {"out:all fine\n", "exit:1"})).result.retryable_failure);
  // Buffered output is judged by the agent runner from the captured text.
  EXPECT_FALSE(run(launch(ProcessMode::buffered, {"out:rate limit\n", "exit:1"})).result.retryable_failure);
}

TEST_F(ProcessRunnerTest, StreamingTreatsAClosedTerminalAsTheEndOnlyWhenTheChildExits) {
  // A child that closes its terminal and then exits yields its code 4 and the output before the
  // close. One that stays alive 3 s after closing makes run throw RuntimeError.
  const Observed closed = run(launch(ProcessMode::streaming, {"out:hi\n", "close-terminal", "exit:4"}));
  EXPECT_EQ(closed.result.return_code, 4);
  EXPECT_EQ(without_cr(closed.result.stdout_text), "hi\n");

  EXPECT_THROW(run(launch(ProcessMode::streaming, {"close-terminal", "sleep:3", "exit:0"})), RuntimeError);
}

// Counts what it is given and keeps nothing.
class CountingSink final : public OutputSink {
 public:
  void write(std::string_view text) override {
    // Carriage returns are not counted, so pty line endings do not inflate the total compared
    // against the 20000000 bytes flooded.
    for (char c : text) bytes_ += c == '\r' ? 0 : 1;
  }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

TEST_F(ProcessRunnerTest, StreamingAFloodWithoutCollectingKeepsNothing) {
  // The 30 s timeout keeps a slow machine from stalling mid-flood; with collection off,
  // stdout_text must stay empty while the sink still gets every byte.
  ProcessLaunch flood = launch(ProcessMode::streaming, {"flood:20000000", "exit:0"});
  flood.collect_stdout = false;
  flood.stall_timeout_seconds = 30;
  CountingSink sink;
  std::size_t rendered = 0;
  const AgentResult result = run_process(flood, nullptr, sink, [&](std::string_view piece) {
    rendered += piece.size();
  });
  EXPECT_EQ(result.return_code, 0);
  EXPECT_EQ(result.stdout_text, "");
  // rendered counts \r too, which is why it is only bounded from below.
  EXPECT_EQ(sink.bytes(), 20000000U);
  EXPECT_GE(rendered, 20000000U);
}

TEST_F(ProcessRunnerTest, InteractiveReturnsTheExitStatus) {
  // The interactive run's result converts to an AgentResult carrying the child's exit code 7.
  EXPECT_EQ(run_interactive_process(fake({"exit:7"}), dir_.path(), std::nullopt).to_agent_result().return_code, 7);
}

TEST(ProcessModeWordTest, UnknownModeIsAValueError) {
  // "batch" is not a mode word, so parsing throws ValueError with exactly this message.
  EXPECT_EQ(parse_process_mode("streaming"), ProcessMode::streaming);
  try {
    parse_process_mode("batch");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported process runner mode: batch");
  }
}

}  // namespace
}  // namespace opforge
