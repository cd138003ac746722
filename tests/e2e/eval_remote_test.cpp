// Remote run-test, run-bench and compare-result against a real sshd on the
// loopback address. The "remote" host shares our file system, so the tests
// can look at the remote work directories directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "opforge/core/environment.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/process/child_process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::read_file;
using testing::RunOptions;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text after `prefix` up to the end of its line, or "".
std::string line_value(const std::string& text, const std::string& prefix) {
  // Only the first occurrence of `prefix` counts. When no newline follows, find returns npos and
  // the length npos - start makes substr take the rest of the text; e.g. "Remote workspace:
  // /r/a\nOK" gives "/r/a".
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Lists direct children only, and a missing directory gives an empty list instead of the error
// directory_iterator would throw, so tests can assert emptiness even when cleanup removed the
// directory itself.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

bool tree_has_file_named(const fs::path& root, const std::string& name) {
  // Searches the whole tree by exact file name; a missing root counts as not found instead of
  // throwing.
  if (!fs::exists(root)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return true;
  }
  return false;
}

class EvalRemoteTest : public testing::SshdTest {
 protected:
  static void SetUpTestSuite() {
    // The variable names come from the bundle beside the built binary.
    ::setenv("OPFORGE_APP_ROOT", testing::opforge_binary().parent_path().c_str(), 0);
    SshdTest::SetUpTestSuite();
  }

  void SetUp() override {
    SshdTest::SetUp();
    // When the base SetUp skipped the test or failed fatally, return before touching the file
    // system so that skip or failure stays the result.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test works on its own copy of examples/relu under the fresh TempDir, so harness runs
    // that write result and perf files beside the operator never touch the source tree.
    fs::copy(testing::source_dir() / "examples/relu", work(), fs::copy_options::recursive);
    fs::create_directories(root());
    fs::create_directories(dir_ / "tmp");
  }

  [[nodiscard]] fs::path work() const { return dir_ / "relu"; }
  [[nodiscard]] fs::path root() const { return dir_ / "remote-root"; }
  // Builds the absolute path of a file inside the copied example, e.g. arg("relu.py") gives
  // dir_/relu/relu.py.
  [[nodiscard]] std::string arg(const std::string& name) const { return (work() / name).string(); }

  // ssh and scp reach the test server; nothing inherited picks a target,
  // and our own temporary files go where the test can see them.
  CommandResult opforge(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {}) const {
    // Caller variables are copied first, then PATH and TMPDIR are overwritten, so a test can add
    // variables but cannot change which ssh wrapper is found or where local temporary files go.
    RunOptions options;
    options.env = env;
    options.env["PATH"] = testing::path_with_first(sshd().wrapper_dir());
    options.env["TMPDIR"] = (dir_ / "tmp").string();
    // Each listed variable is removed from the inherited environment unless the caller put it in
    // `env`, so a developer's own remote target, timeouts or device lease cannot leak into a run;
    // a test sets one by passing it explicitly.
    for (const char* name : {"OPFORGE_REMOTE_TARGET", "OPFORGE_REMOTE_WORKDIR", "OPFORGE_DEBUG",
                             "OPFORGE_TEST_TIMEOUT_SECONDS", "OPFORGE_EVAL_TIMEOUT_SECONDS",
                             "ASCEND_RT_VISIBLE_DEVICES"}) {
      if (env.count(name) == 0) options.unset.emplace_back(name);
    }
    return run_opforge(args, options);
  }

  // Writes a test and a bench harness running `body` and returns the run-test
  // and run-bench arguments that run each on relu.py.
  std::pair<std::vector<std::string>, std::vector<std::string>> harness_runs(const std::string& stem,
                                                                             const std::string& body) const {
    // The first line of each file is the mode directive the binary reads; the same body follows in
    // both files, so test and bench cases exercise identical Python code.
    write_file(work() / (stem + "_test.py"), "# opforge: test-mode=standalone\n" + body);
    write_file(work() / (stem + "_bench.py"), "# opforge: bench-mode=perf-counter\n" + body);
    // The returned argument lists carry no remote options; callers append remote_args() when the
    // run should go through sshd.
    return {{"run-test", "--test-file", arg(stem + "_test.py"), "--operator-file", arg("relu.py")},
            {"run-bench", "--bench-file", arg(stem + "_bench.py"), "--operator-file", arg("relu.py"),
             "--bench-mode", "perf-counter"}};
  }

  std::vector<std::string> remote_args() const {
    // The remote work directory is root(), so every per-run directory the binary creates appears
    // as a direct child of it and can be counted with entries().
    return {"--remote", sshd().target(), "--remote-workdir", root().string()};
  }

  // Scratch directory for one test; the example copy, the remote root, the local tmp directory and
  // every probe file live under it.
  TempDir dir_;
};

TEST_F(EvalRemoteTest, KeptWorkDirectoryIsNamedAndHoldsTheRun) {
  std::vector<std::string> args{"run-test", "--test-file", arg("differential_test_relu.py"), "--operator-file",
                                arg("relu.py"), "--keep-remote-workdir"};
  const auto remote = remote_args();
  // Remote options go after the command's own arguments, the same order every test here uses.
  args.insert(args.end(), remote.begin(), remote.end());
  const CommandResult run = opforge(args);
  // The sshd log is added to the failure message so a connection or authentication problem shows
  // up next to the binary's output.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << sshd().log();
  // The archive is named after the operator stem plus "_result.pt" and written beside the operator
  // file, here relu_result.pt in the local copy.
  EXPECT_TRUE(contains(run.out, "Return code: 0\nArchived result: " + arg("relu_result.pt") + "\n")) << run.out;
  // Harness output streams to stderr while it runs and is not repeated on stdout.
  EXPECT_TRUE(contains(run.err, "case n4096: 4096 values")) << run.err;
  EXPECT_FALSE(contains(run.out, "case n4096")) << run.out;

  // The workspace path comes from stdout, and its parent must be root(): one fresh directory per
  // run directly under --remote-workdir.
  const fs::path workspace = line_value(run.out, "Remote workspace: ");
  ASSERT_EQ(workspace.parent_path(), root()) << run.out;
  EXPECT_TRUE(fs::exists(workspace / "harness/differential_test_relu.py"));
  EXPECT_TRUE(fs::exists(workspace / "operator/relu.py"));
  EXPECT_TRUE(contains(read_file(arg("relu_result.pt")), R"("format": "opforge-result")"));
  // Even when the remote directory is kept, no local temporary file survives in TMPDIR.
  EXPECT_TRUE(entries(dir_ / "tmp").empty());
}

TEST_F(EvalRemoteTest, WorkDirectoryIsRemovedUnlessKept) {
  std::vector<std::string> args{"run-test", "--test-file", arg("test_relu.py"), "--operator-file",
                                arg("relu.py"), "--verbose"};
  const auto remote = remote_args();
  args.insert(args.end(), remote.begin(), remote.end());
  const CommandResult run = opforge(args);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, "Remote workspace:")) << run.out;
  // With --verbose the binary names the remote directory on stderr; a non-empty value proves one
  // was created, so the empty root() below shows it was removed, not never made.
  const std::string announced = line_value(run.err, "[run-eval] remote work directory ");
  ASSERT_FALSE(announced.empty()) << run.err;
  EXPECT_TRUE(entries(root()).empty()) << announced;
}

TEST_F(EvalRemoteTest, EnvironmentTargetIsUsedWithoutRemoteOption) {
  // Target and workdir come only from the environment here, through the names the library itself
  // reports.
  const std::map<std::string, std::string> env{{remote_target_env_name(), sshd().target()},
                                               {remote_workdir_env_name(), root().string()}};
  const CommandResult run = opforge({"run-test", "--test-file", arg("differential_test_relu.py"),
                                     "--operator-file", arg("relu_fast.py"), "--ref-operator-file",
                                     arg("relu.py"), "--keep-remote-workdir"},
                                    env);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Passing --ref-operator-file makes the run also run relu.py and compare the two results, which
  // must agree on all 4 cases.
  EXPECT_TRUE(contains(run.out, "Results match: 4 cases")) << run.out;
  // Reference run and main run each kept their own remote directory.
  EXPECT_EQ(entries(root()).size(), 2U);
  EXPECT_EQ(fs::path(line_value(run.out, "Remote workspace: ")).parent_path(), root()) << run.out;

  // compare-result sees the same environment target, so it also runs remotely, as the announced
  // directory on stderr shows.
  const CommandResult compared = opforge({"compare-result", "--ref-result", arg("relu_result.pt"),
                                          "--new-result", arg("relu_fast_result.pt"), "--verbose"},
                                         env);
  EXPECT_EQ(compared.exit_code, 0) << compared.err;
  EXPECT_TRUE(contains(compared.out, "Results match: 4 cases")) << compared.out;
  EXPECT_TRUE(contains(compared.err, "[run-eval] remote work directory ")) << compared.err;
  // The count stays at the two kept directories, so the comparison's own remote directory was
  // removed after it finished.
  EXPECT_EQ(entries(root()).size(), 2U) << "the comparison keeps nothing";
}

TEST_F(EvalRemoteTest, HostileFileNamesNeitherBreakNorExecute) {
  // Every name here holds shell syntax: spaces, single and double quotes, $(...), backticks,
  // semicolons and a leading dash that could read as an option.
  const fs::path odd_dir = dir_ / "dir with space";
  fs::create_directories(odd_dir);
  const fs::path op = odd_dir / "op $(touch PWNED1); 'q'.py";
  const fs::path test = odd_dir / "t;touch PWNED2 `touch PWNED3`.py";
  const fs::path bench = odd_dir / "-bench \"$HOME\".py";
  fs::copy_file(work() / "relu.py", op);
  fs::copy_file(work() / "differential_test_relu.py", test);
  fs::copy_file(work() / "bench_relu.py", bench);

  std::vector<std::string> args{"run-test", "--test-file", test.string(), "--operator-file", op.string()};
  auto remote = remote_args();
  args.insert(args.end(), remote.begin(), remote.end());
  const CommandResult run = opforge(args);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The archive name keeps the operator stem unchanged, quotes and $(...) included, plus
  // "_result.pt".
  const fs::path archive = odd_dir / "op $(touch PWNED1); 'q'_result.pt";
  EXPECT_TRUE(contains(run.out, "Archived result: " + archive.string() + "\n")) << run.out;
  EXPECT_TRUE(fs::exists(archive));

  args = {"run-bench", "--bench-file", bench.string(), "--operator-file", op.string(), "--bench-mode",
          "perf-counter"};
  args.insert(args.end(), remote.begin(), remote.end());
  const CommandResult bench_run = opforge(args);
  ASSERT_EQ(bench_run.exit_code, 0) << bench_run.out << bench_run.err;
  EXPECT_TRUE(fs::exists(odd_dir / "op $(touch PWNED1); 'q'_perf.txt")) << bench_run.out;

  // Had any $(...) or backtick part run in a shell, touch would create a marker file in that
  // shell's working directory; the checks cover every directory under dir_, remote root included,
  // and HOME.
  const char* home = std::getenv("HOME");
  for (const char* name : {"PWNED1", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(tree_has_file_named(dir_.path(), name)) << name;
    if (home != nullptr) EXPECT_FALSE(fs::exists(fs::path(home) / name)) << name;
  }
}

TEST_F(EvalRemoteTest, RemoteBenchBringsThePerfFileBack) {
  std::vector<std::string> args{"run-bench", "--bench-file", arg("bench_relu.py"), "--operator-file",
                                arg("relu.py"), "--bench-mode", "perf-counter", "--keep-remote-workdir"};
  const auto remote = remote_args();
  args.insert(args.end(), remote.begin(), remote.end());
  const CommandResult run = opforge(args);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const fs::path workspace = line_value(run.out, "Remote workspace: ");
  EXPECT_EQ(workspace.parent_path(), root()) << run.out;
  // ends_with makes the perf path and the hint the last output, with nothing printed after them.
  EXPECT_TRUE(run.out.ends_with("Perf file: " + arg("relu_perf.txt") +
                                "\nHint: use `compare-perf` to inspect this perf artifact instead of "
                                "reading it directly.\n"))
      << run.out;
  // The local perf file must equal, byte for byte, artifacts/perf.txt in the kept remote
  // workspace.
  EXPECT_EQ(read_file(arg("relu_perf.txt")), read_file(workspace / "artifacts/perf.txt"));
}

// A device leased to us (ASCEND_RT_VISIBLE_DEVICES in our environment) holds
// on the remote host too, unless the run names its own devices.
TEST_F(EvalRemoteTest, LeasedDeviceReachesTheRemoteHarness) {
  // The probe writes repr() of the variable, so an unset variable reads as None and a set one as a
  // quoted string.
  const fs::path seen = dir_ / "device-seen";
  const std::string probe = "import os\nopen('" + seen.string() +
                            "', 'w').write(repr(os.environ.get('ASCEND_RT_VISIBLE_DEVICES')))\n";
  const auto [test, bench] = harness_runs("device", probe);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> leased;
    std::string seen;
  };
  std::vector<std::string> bench_on_one = bench;
  bench_on_one.insert(bench_on_one.end(), {"--npu-devices", "1"});
  // Four cases: lease 3 on a test run reaches the harness as '3'; no lease leaves it unset (None);
  // lease 2 on a bench run gives '2'; with --npu-devices 1 the run's own choice wins over the
  // lease 2 and the harness sees '1'.
  for (const Case& c : {Case{test, "3", "'3'"}, Case{test, std::nullopt, "None"}, Case{bench, "2", "'2'"},
                        Case{bench_on_one, "2", "'1'"}}) {
    SCOPED_TRACE(c.args[0] + " leased " + c.leased.value_or("none"));
    // Removing the probe file first keeps a file from an earlier case from satisfying this one.
    fs::remove(seen);
    std::vector<std::string> args = c.args;
    const auto remote = remote_args();
    args.insert(args.end(), remote.begin(), remote.end());
    std::map<std::string, std::string> env;
    // Without a lease the variable stays out of `env`, so opforge() removes it from the inherited
    // environment.
    if (c.leased) env["ASCEND_RT_VISIBLE_DEVICES"] = *c.leased;
    const CommandResult run = opforge(args, env);
    ASSERT_TRUE(fs::exists(seen)) << run.out << run.err << sshd().log();
    EXPECT_EQ(read_file(seen), c.seen);
  }
}

TEST_F(EvalRemoteTest, HangingRemoteHarnessIsStopped) {
  // The harness prints and flushes before sleeping 120 seconds, so it is known to have started
  // before the 2-second limit ends it.
  write_file(work() / "hang.py", "# opforge: test-mode=standalone\nimport time\nprint('started', flush=True)\n"
                                 "time.sleep(120)\n");
  std::vector<std::string> args{"run-test", "--test-file", arg("hang.py"), "--operator-file", arg("relu.py")};
  const auto remote = remote_args();
  args.insert(args.end(), remote.begin(), remote.end());
  const auto start = std::chrono::steady_clock::now();
  const CommandResult run = opforge(args, {{"OPFORGE_EVAL_TIMEOUT_SECONDS", "2"}});
  // A 40-second bound, far below the 120-second sleep, shows the run was stopped rather than
  // allowed to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  // The run ends with the timeout exit status 124, and the remote work directory is removed
  // afterwards as well.
  EXPECT_EQ(run.exit_code, 124) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "Test harness timed out after 2 seconds (OPFORGE_EVAL_TIMEOUT_SECONDS)"))
      << run.err;
  EXPECT_TRUE(entries(root()).empty());
}

TEST_F(EvalRemoteTest, UnusableWorkdirIsRefusedBeforeAnythingHappensRemotely) {
  // The path lies under root() but has a space in one component; the binary must refuse it with
  // status 1 before creating anything remotely or in TMPDIR.
  const fs::path unsafe = root() / "two words" / "runs";
  const CommandResult run =
      opforge({"run-test", "--test-file", arg("test_relu.py"), "--operator-file", arg("relu.py"), "--remote",
               sshd().target(), "--remote-workdir", unsafe.string()});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "Remote workdir " + unsafe.string() + " cannot be used: use an absolute path"))
      << run.err;
  EXPECT_FALSE(fs::exists(root() / "two words"));
  EXPECT_TRUE(entries(dir_ / "tmp").empty());
}

// Processes still running whose command line names `part`.
std::vector<std::string> processes_naming(const std::string& part) {
  // Scans /proc; only all-digit entry names are process ids, which skips entries such as self or
  // sys.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line;
    try {
      // A process can exit between listing and reading, so a failed read skips it.
      command_line = read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;  // gone meanwhile
    }
    // Arguments in cmdline are NUL-separated; turning them into spaces makes `part` searchable and
    // the failure output readable.
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    if (command_line.find(part) != std::string::npos) found.push_back(pid + ": " + command_line);
  }
  return found;
}

TEST_F(EvalRemoteTest, InterruptEndsTheRunAndLeavesNothingBehind) {
  const fs::path started = dir_ / "started";
  // The harness records its own pid in `started` and then sleeps 120 seconds, long enough to be
  // interrupted mid-run.
  const std::string hang = "import os, time\nopen('" + started.string() +
                           "', 'w').write(str(os.getpid()))\ntime.sleep(120)\n";
  const auto [test, bench] = harness_runs("hang", hang);
  struct Case {
    std::vector<std::string> args;
    bool remote;
  };
  // Each command runs once locally and once through the loopback sshd; since that host is this
  // machine, the harness pid is a local pid in both cases.
  for (const Case& c : {Case{test, false}, Case{bench, false}, Case{test, true}, Case{bench, true}}) {
    SCOPED_TRACE(c.args[0] + (c.remote ? " remote" : " local"));
    fs::remove(started);
    // The binary is spawned directly rather than through run_opforge so the test can send it a
    // signal while it runs.
    SpawnOptions spawn;
    spawn.argv = {testing::opforge_binary().string()};
    spawn.argv.insert(spawn.argv.end(), c.args.begin(), c.args.end());
    if (c.remote) {
      const auto remote = remote_args();
      spawn.argv.insert(spawn.argv.end(), remote.begin(), remote.end());
    }
    EnvironmentMap environment = current_environment();
    environment["PATH"] = testing::path_with_first(sshd().wrapper_dir());
    environment["TMPDIR"] = (dir_ / "tmp").string();
    // Only the remote and debug variables are erased here; the environment is otherwise inherited
    // as it is.
    for (const char* name : {"OPFORGE_REMOTE_TARGET", "OPFORGE_REMOTE_WORKDIR", "OPFORGE_DEBUG"}) {
      environment.erase(name);
    }
    spawn.environment = environment;
    spawn.stdout_mode = StreamMode::null;
    spawn.stderr_mode = StreamMode::null;
    ChildProcess opforge = spawn_process(spawn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The file can exist before the pid is written into it, so the loop also waits for non-empty
    // contents; otherwise stoi below would fail.
    while (!(fs::exists(started) && !read_file(started).empty()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(started)) << sshd().log();
    const pid_t harness = std::stoi(read_file(started));
    ::kill(opforge.pid(), SIGINT);
    const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(60));
    ASSERT_TRUE(outcome.has_value());
    // Death by SIGINT is reported as 128 + SIGINT, 130 on Linux.
    EXPECT_EQ(outcome_return_code(*outcome), 128 + SIGINT);
    // The remote harness is ended by its own side, shortly after.
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // kill with signal 0 only checks that the pid still exists; the loop polls up to 10 seconds.
    while (::kill(harness, 0) == 0 && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(::kill(harness, 0), 0) << "the harness still runs";
    EXPECT_TRUE(entries(dir_ / "tmp").empty());
    EXPECT_TRUE(entries(root()).empty());
    // No surviving process may name the test directory in its command line, which would catch a
    // leftover ssh, shell or harness.
    EXPECT_EQ(processes_naming(dir_.path().string()), std::vector<std::string>{});
  }
}

TEST_F(EvalRemoteTest, UnreachableHostFailsCleanly) {
  // Port 1 on the loopback is expected to refuse connections, which the stderr check below
  // requires.
  const std::string closed = sshd().user() + "@127.0.0.1:1";
  // Through the environment there is no preflight: the runner reports it.
  const CommandResult run = opforge({"run-test", "--test-file", arg("differential_test_relu.py"),
                                     "--operator-file", arg("relu.py")},
                                    {{remote_target_env_name(), closed}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Cannot reach remote host " + closed + ": ")) << run.err;
  EXPECT_TRUE(contains(run.err, "Connection refused")) << run.err;
  // A failed connection writes no local result archive and leaves TMPDIR empty.
  EXPECT_FALSE(fs::exists(work() / "relu_result.pt"));
  EXPECT_TRUE(entries(dir_ / "tmp").empty());

  const CommandResult compared = opforge({"compare-result", "--ref-result", arg("relu.py"), "--new-result",
                                          arg("relu.py"), "--remote", closed});
  EXPECT_EQ(compared.exit_code, 1);
  EXPECT_EQ(compared.out, "");
  EXPECT_TRUE(contains(compared.err, "Connection refused")) << compared.err;
}

}  // namespace
}  // namespace opforge
