// run-test, run-bench, run-simulator, compare-result and compare-perf on this
// machine, through the built binary, with the bundled examples and small
// harnesses that misbehave on purpose.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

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

// The two hint strings are matched verbatim as the last text of run-test and run-bench stdout, so
// any change to their wording must also be made here.
constexpr const char* kResultHint =
    "Hint: use `compare-result` to inspect this archived result instead of reading it directly.\n";
constexpr const char* kPerfHint =
    "Hint: use `compare-perf` to inspect this perf artifact instead of reading it directly.\n";

// Plain substring test, so an expected fragment may sit anywhere in the output; an empty part is
// always found, which the table-driven tests below rely on for rows that expect nothing on a
// stream.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character past each hit, so overlapping matches all count: "aa" in
  // "aaa" gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs without any inherited setting that would change where or how long
// harnesses run.
CommandResult opforge(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  RunOptions options;
  options.env = env;
  // Each listed variable is removed from the child's environment, so a developer's remote target,
  // debug flag, output directory or timeout cannot change the exact output these tests compare
  // against; a test that needs one of them passes it through env instead.
  options.unset = {"OPFORGE_REMOTE_TARGET",         "OPFORGE_REMOTE_WORKDIR",
                   "OPFORGE_DEBUG",                 "OPFORGE_BENCH_OUTPUT_DIR",
                   "OPFORGE_TEST_TIMEOUT_SECONDS",  "OPFORGE_BENCH_TIMEOUT_SECONDS",
                   "OPFORGE_PROFILE_TIMEOUT_SECONDS"};
  return run_opforge(args, options);
}

// A differential harness whose operator files say what to do: VALUES are
// its result, EXIT its exit status, WRITE = False leaves no result and
// RESULT_TEXT replaces the result file's text.
constexpr const char* kScriptedHarness = R"(# opforge: test-mode=differential
import importlib.util, json, os, sys
module_spec = importlib.util.spec_from_file_location("op", os.environ["OPFORGE_OPERATOR_FILE"])
op = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(op)
print("ran", os.path.basename(os.environ["OPFORGE_OPERATOR_FILE"]))
if getattr(op, "WRITE", True):
    text = getattr(op, "RESULT_TEXT", None) or json.dumps(
        {"format": "opforge-result", "version": 1, "cases": {"c": op.VALUES}})
    with open(os.environ["OPFORGE_RESULT_FILE"], "w") as handle:
        handle.write(text)
sys.exit(getattr(op, "EXIT", 0))
)";

// Builds the same single-case document the scripted harness writes: "[1.0, 2.0]" becomes cases
// {"c": [1.0, 2.0]}, so hand-made references line up case by case with a scripted candidate.
std::string result_text(const std::string& values) {
  return R"({"format": "opforge-result", "version": 1, "cases": {"c": )" + values + "}}\n";
}

// Every test gets its own temporary folder holding a copy of examples/relu plus scripted.py, so
// archives and perf files written next to the operator in one test are never seen by another.
class EvalLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy is needed because runs write <stem>_result.pt and <stem>_perf.txt beside the
    // operator file, and the bundled sources must stay untouched.
    fs::copy(testing::source_dir() / "examples/relu", dir_.path() / "relu", fs::copy_options::recursive);
    write_file(path("scripted.py"), kScriptedHarness);
  }

  // path() resolves a name inside the copied relu folder; arg() is its string form, used both on
  // the command line and in expected messages, which quote paths as they were passed.
  [[nodiscard]] fs::path path(const std::string& name) const { return dir_.path() / "relu" / name; }
  [[nodiscard]] std::string arg(const std::string& name) const { return path(name).string(); }

  void write_operator(const std::string& name, const std::string& body) const {
    write_file(path(name), body);
  }

  // Produces "run-test --test-file <test> --operator-file <op>" with any extra options, such as a
  // reference, appended after the required ones.
  CommandResult run_test(const std::string& test, const std::string& op,
                         std::vector<std::string> extra = {},
                         const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> args{"run-test", "--test-file", arg(test), "--operator-file", arg(op)};
    args.insert(args.end(), extra.begin(), extra.end());
    return opforge(args, env);
  }

  TempDir dir_;
};

TEST_F(EvalLocalTest, StandaloneTestReportsTheHarnessVerdict) {
  const CommandResult pass = run_test("test_relu.py", "relu.py");
  EXPECT_EQ(pass.exit_code, 0) << pass.err;
  // test_relu.py prints one PASS or FAIL line per case, then a summary, and opforge adds the
  // harness's return code as the final line.
  EXPECT_TRUE(contains(pass.out, "PASS mixed\n")) << pass.out;
  EXPECT_TRUE(pass.out.ends_with("4/4 cases passed\nReturn code: 0\n")) << pass.out;
  // A standalone run never archives a result, so no archive line may appear.
  EXPECT_FALSE(contains(pass.out, "Archived result")) << pass.out;

  // identity.py passes negative inputs through unchanged, so the mixed case fails and the
  // harness's exit status 1 becomes the command's.
  write_operator("identity.py", "def relu(values):\n    return list(values)\n");
  const CommandResult fail = run_test("test_relu.py", "identity.py");
  EXPECT_EQ(fail.exit_code, 1);
  EXPECT_TRUE(contains(fail.out, "FAIL mixed")) << fail.out;
  EXPECT_TRUE(fail.out.ends_with("Return code: 1\n")) << fail.out;
}

TEST_F(EvalLocalTest, DifferentialRunWithoutReferenceArchivesAndHints) {
  const CommandResult run = run_test("differential_test_relu.py", "relu.py");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Without any reference option, a differential run archives its result as <operator
  // stem>_result.pt beside the operator (relu.py gives relu_result.pt), then prints the
  // compare-result hint last.
  EXPECT_TRUE(run.out.ends_with("Return code: 0\nArchived result: " + arg("relu_result.pt") + "\n" +
                                kResultHint))
      << run.out;
  EXPECT_TRUE(contains(read_file(path("relu_result.pt")), R"("format": "opforge-result")"));
}

TEST_F(EvalLocalTest, ReferenceOperatorRunsFirstWhenItHasNoArchive) {
  const CommandResult run =
      run_test("differential_test_relu.py", "relu_fast.py", {"--ref-operator-file", arg("relu.py")});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The reference operator relu.py has no relu_result.pt yet, so it is run and archived first;
  // finding its archive line before the candidate's proves that order.
  const auto reference_line = run.out.find("Archived result: " + arg("relu_result.pt") + "\n");
  const auto candidate_line = run.out.find("Archived result: " + arg("relu_fast_result.pt") + "\n");
  ASSERT_NE(reference_line, std::string::npos) << run.out;
  ASSERT_NE(candidate_line, std::string::npos) << run.out;
  EXPECT_LT(reference_line, candidate_line);
  // Two return-code lines mean two harness runs: one for the reference and one for the candidate.
  EXPECT_EQ(occurrences(run.out, "Return code: 0\n"), 2) << run.out;
  EXPECT_TRUE(contains(run.out, "Results match: 4 cases")) << run.out;
  // The comparison replaces the hint.
  EXPECT_FALSE(contains(run.out, "Hint:")) << run.out;
}

TEST_F(EvalLocalTest, ExistingReferenceArchiveIsUsedWithoutARun) {
  // The planted archive sits where the reference operator relu.py would archive, and holds only
  // case n1, so it is reused as is and the candidate's other cases show up as new ones.
  const std::string planted = R"({"format": "opforge-result", "version": 1, "cases": {"n1": [1.0]}})";
  write_file(path("relu_result.pt"), planted);
  const CommandResult run =
      run_test("differential_test_relu.py", "relu_fast.py", {"--ref-operator-file", arg("relu.py")});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // A single return-code line proves the reference operator was not run, and the planted file must
  // come back byte for byte.
  EXPECT_EQ(occurrences(run.out, "Return code:"), 1) << run.out;
  EXPECT_TRUE(contains(run.out, "Results differ")) << run.out;
  EXPECT_TRUE(contains(run.out, "cases only in the new result: n7, n128, n4096")) << run.out;
  EXPECT_EQ(read_file(path("relu_result.pt")), planted);
}

TEST_F(EvalLocalTest, ReferenceChainExitCodes) {
  // reference.pt holds case c = [1.0, 2.0]; torn.pt stops in the middle of the array and so cannot
  // be parsed as JSON.
  write_file(path("reference.pt"), result_text("[1.0, 2.0]"));
  write_file(path("torn.pt"), R"({"format": "opforge-result", "version": 1, "cases": {"c": [1.0)");
  struct Case {
    const char* name;
    const char* candidate;          // operator body
    std::vector<std::string> extra; // reference options
    int exit_code;
    const char* out_part;
    const char* err_part;
  };
  const std::string reference = arg("reference.pt");
  // Row one differs from the reference by 1e-7 and matches, so the result of the comparison, not
  // the harness's exit status 3, sets exit code 0; row two's 2.5 is reported at index [1].
  // Malformed references and failed reference runs exit 1, not usage code 2.
  const std::vector<Case> cases = {
      {"failing test whose archive agrees: the comparison decides", "VALUES = [1.0, 2.0000001]\nEXIT = 3\n",
       {"--ref-result", reference}, 0, "Return code: 3\nArchived result: ", ""},
      {"values outside the tolerance", "VALUES = [1.0, 2.5]\n", {"--ref-result", reference}, 1,
       "case c [1]: reference 2.0, new 2.5", ""},
      {"no archive although the test passed", "WRITE = False\n", {"--ref-result", reference}, 1,
       "Return code: 0\n",
       "Differential run-test did not produce an archived result required for automatic comparison.\n"},
      {"malformed reference: a failed run, not a usage error", "VALUES = [1.0, 2.0]\n",
       {"--ref-result", arg("torn.pt")}, 1, "Return code: 0\n", "compare-result: Malformed result file "},
      {"reference operator fails", "VALUES = [1.0]\n", {"--ref-operator-file", arg("ref_fails.py")}, 1,
       "Return code: 4\n", ""},
      {"reference operator leaves no archive", "VALUES = [1.0]\n",
       {"--ref-operator-file", arg("ref_silent.py")}, 1, "Return code: 0\n", ""},
  };
  // The table holds only paths, so these two reference operators just have to exist before the
  // loop runs them.
  write_operator("ref_fails.py", "VALUES = [1.0]\nEXIT = 4\n");
  write_operator("ref_silent.py", "WRITE = False\n");
  for (const auto& c : cases) {
    write_operator("candidate.py", c.candidate);
    // Removing the previous row's archive keeps a stale candidate_result.pt from satisfying a row
    // whose harness writes none.
    fs::remove(path("candidate_result.pt"));
    const CommandResult run = run_test("scripted.py", "candidate.py", c.extra);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(contains(run.out, c.out_part)) << c.name << "\n" << run.out;
    EXPECT_TRUE(contains(run.err, c.err_part)) << c.name << "\n" << run.err;
    // Every row has at least one reference option, so the first element always exists and tells
    // which kind of reference the row used.
    if (c.extra[0] == "--ref-operator-file") {
      // A failed reference run stops the command before the candidate runs.
      EXPECT_FALSE(contains(run.out, "ran candidate.py")) << c.name << "\n" << run.out;
    }
  }
}

TEST_F(EvalLocalTest, UsageErrorsStopBeforeAnythingRuns) {
  const std::string test = arg("differential_test_relu.py");
  const std::string op = arg("relu.py");
  // missing.py lies outside the relu folder and is never created.
  const std::string missing = (dir_.path() / "missing.py").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row must fail with exit code 2, an "error: " line and empty stdout;
  // --baseline-operator-file is reported with the reference operator's wording. The last row uses
  // test_relu.py, whose metadata makes it standalone without --test-mode.
  const std::vector<Case> cases = {
      {{"--test-file", missing, "--operator-file", op}, "Test file path does not exist: " + missing},
      {{"--test-file", test, "--operator-file", missing}, "Operator file path does not exist: " + missing},
      {{"--test-file", test, "--operator-file", op, "--ref-result", missing},
       "Reference result path does not exist: " + missing},
      {{"--test-file", test, "--operator-file", op, "--baseline-operator-file", missing},
       "Reference operator file path does not exist: " + missing},
      {{"--test-file", test, "--operator-file", op, "--ref-result", op, "--ref-operator-file", op},
       "run-test differential mode accepts at most one of --ref-result or --ref-operator-file"},
      {{"--test-file", test, "--operator-file", op, "--test-mode", "standalone", "--ref-result", op},
       "--ref-result is supported only with --test-mode differential"},
      {{"--test-file", arg("test_relu.py"), "--operator-file", op, "--ref-operator-file", op},
       "--ref-operator-file is supported only with --test-mode differential"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run-test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult run = opforge(args);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, "error: " + c.message + "\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // No archive after all rows proves that no usage error reached a harness run.
  EXPECT_FALSE(fs::exists(path("relu_result.pt")));
}

TEST_F(EvalLocalTest, HarnessWithoutTestModeNeedsTheOption) {
  write_file(path("plain.py"), "print('hello')\n");
  const CommandResult run = run_test("plain.py", "relu.py");
  EXPECT_EQ(run.exit_code, 1);
  // Missing metadata is a run failure with exit code 1 and a bare message, not a usage error with
  // exit code 2.
  EXPECT_EQ(run.err, "Test metadata is missing required 'test-mode' entry: " + arg("plain.py") + "\n");
  EXPECT_EQ(run.out, "");

  const CommandResult explicit_mode = run_test("plain.py", "relu.py", {"--test-mode", "standalone"});
  EXPECT_EQ(explicit_mode.exit_code, 0) << explicit_mode.err;
  // With an explicit mode the harness runs, and stdout is exactly its own output followed by the
  // return-code line.
  EXPECT_EQ(explicit_mode.out, "hello\nReturn code: 0\n");
}

bool process_gone(pid_t pid) {
  // A killed process may linger briefly as a zombie of its new parent.
  for (int i = 0; i < 50; ++i) {
    // Signal 0 delivers nothing and only checks that the pid still exists; polling 50 times at 100
    // ms gives the process about five seconds to disappear before the check reports failure.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(EvalLocalTest, HangingHarnessIsStoppedWithItsChildren) {
  // hang.py starts a helper that sleeps for 120 seconds, writes its pid to helper.pid beside the
  // harness, then sleeps itself, so only a timeout that kills the whole process group can finish
  // the run quickly.
  write_file(path("hang.py"), R"py(# opforge: test-mode=standalone
import os, subprocess, sys, time
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "helper.pid"), "w") as f:
    f.write(str(helper.pid))
print("waiting forever", flush=True)
time.sleep(120)
)py");
  const auto start = std::chrono::steady_clock::now();
  const CommandResult run =
      run_test("hang.py", "relu.py", {}, {{"OPFORGE_TEST_TIMEOUT_SECONDS", "1.5"}});
  // The 30-second bound stays well below the 120-second sleeps, so a passing check shows the
  // timeout stopped the run rather than the harness finishing on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A timed-out harness reports return code 124, and the output it flushed before the timeout is
  // kept.
  EXPECT_EQ(run.exit_code, 124);
  EXPECT_EQ(run.out, "waiting forever\nReturn code: 124\n");
  EXPECT_TRUE(contains(run.err,
                       "Test harness timed out after 1.5 seconds (OPFORGE_TEST_TIMEOUT_SECONDS); its "
                       "processes were stopped.\n"))
      << run.err;
  // The helper's pid is read from the file the harness wrote; its disappearance shows that
  // children of the harness are stopped too.
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stoi(read_file(path("helper.pid"))))));

  const CommandResult bad_limit =
      run_test("test_relu.py", "relu.py", {}, {{"OPFORGE_TEST_TIMEOUT_SECONDS", "soon"}});
  EXPECT_EQ(bad_limit.exit_code, 1);
  EXPECT_EQ(bad_limit.err,
            "OPFORGE_TEST_TIMEOUT_SECONDS must be a positive number of seconds, got 'soon'\n");
}

TEST_F(EvalLocalTest, CrashingAndFloodingHarnessesAreReportedPlainly) {
  // Raising SIGSEGV (signal 11) on itself gives the shell-style status 128 + 11 = 139, which
  // becomes both the return-code line and the exit code, while stderr names the signal.
  write_file(path("crash.py"), "# opforge: test-mode=standalone\nimport os, signal\n"
                               "print('about to crash', flush=True)\nos.kill(os.getpid(), signal.SIGSEGV)\n");
  const CommandResult crash = run_test("crash.py", "relu.py");
  EXPECT_EQ(crash.exit_code, 139);
  EXPECT_EQ(crash.out, "about to crash\nReturn code: 139\n");
  EXPECT_EQ(crash.err, "Test harness was killed by SIGSEGV.\n");

  // 8 MB of output: the tail is kept and the cut is said.
  write_file(path("flood.py"), "# opforge: test-mode=standalone\nimport sys\n"
                               "for i in range(200000): sys.stdout.write('x' * 40 + ' %d\\n' % i)\n"
                               "print('last line')\n");
  const CommandResult flood = run_test("flood.py", "relu.py");
  EXPECT_EQ(flood.exit_code, 0) << flood.err;
  // Kept output is capped near a megabyte, and the truncation notice comes first, so what remains
  // is the end of the stream.
  EXPECT_LT(flood.out.size(), 1100U * 1024U);
  EXPECT_TRUE(flood.out.starts_with("[output truncated: ")) << flood.out.substr(0, 200);
  EXPECT_TRUE(flood.out.ends_with(" 199999\nlast line\nReturn code: 0\n"));
}

TEST_F(EvalLocalTest, TruncatedResultIsNeverArchived) {
  // The harness writes this text as given, so the result file holds JSON that ends in the middle
  // of an array.
  write_operator("torn.py", R"(RESULT_TEXT = '{"format": "opforge-result", "version": 1, "cases": {"c": [1, 2'
)");
  const CommandResult run = run_test("scripted.py", "torn.py");
  // Although the harness exits 0, an unreadable result fails the run with exit code 1 and leaves
  // no torn_result.pt.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(contains(run.out, "Archived result")) << run.out;
  EXPECT_FALSE(fs::exists(path("torn_result.pt")));
  // The message names the file by its variable OPFORGE_RESULT_FILE and must not carry a Python
  // traceback while OPFORGE_DEBUG is unset.
  EXPECT_TRUE(contains(run.err, "The test wrote a result that cannot be used, so nothing was archived: "
                                "Malformed result file OPFORGE_RESULT_FILE: not valid JSON"))
      << run.err;
  EXPECT_FALSE(contains(run.err, "Traceback")) << run.err;
}

TEST_F(EvalLocalTest, QuietBenchPrintsOnlyThePerfLines) {
  const CommandResult run = opforge({"run-bench", "--bench-file", arg("bench_relu.py"), "--operator-file",
                                     arg("relu.py"), "--bench-mode", "perf-counter"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Without --verbose, stdout is exactly the perf file line plus the hint, and stderr stays empty.
  EXPECT_EQ(run.out, "Perf file: " + arg("relu_perf.txt") + "\n" + kPerfHint);
  EXPECT_EQ(run.err, "");
  const std::string perf = read_file(path("relu_perf.txt"));
  // The perf file is tab-separated with header id, kernel_us and total_op_us; four newlines in all
  // means the header plus the example's rows.
  EXPECT_TRUE(perf.starts_with("id\tkernel_us\ttotal_op_us\nn1024\t")) << perf;
  EXPECT_EQ(occurrences(perf, "\n"), 4) << perf;

  // The out/ folder does not exist yet, so -o must create it; the default relu_fast_perf.txt must
  // then not appear.
  const fs::path custom = dir_.path() / "out" / "custom_perf.txt";
  const CommandResult verbose = opforge({"run-bench", "--bench-file", arg("bench_relu.py"), "--operator-file",
                                         arg("relu_fast.py"), "--bench-mode", "perf-counter", "--verbose",
                                         "-o", custom.string()});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  // --verbose adds per-case timing lines such as n131072 before the usual perf file line and hint.
  EXPECT_TRUE(contains(verbose.out, "n131072: kernel ")) << verbose.out;
  EXPECT_TRUE(verbose.out.ends_with("Perf file: " + custom.string() + "\n" + kPerfHint)) << verbose.out;
  EXPECT_FALSE(fs::exists(path("relu_fast_perf.txt")));

  const CommandResult compared = opforge({"compare-perf", "--baseline", arg("relu_perf.txt"), "--compare",
                                          custom.string(), "--metric-source", "all"});
  EXPECT_EQ(compared.exit_code, 0) << compared.err;
  EXPECT_TRUE(contains(compared.out, "Geomean speedup (kernel): ")) << compared.out;
  EXPECT_TRUE(contains(compared.out, "Geomean speedup (total-op): ")) << compared.out;
}

TEST_F(EvalLocalTest, BenchOutputOntoAnInputIsRefused) {
  // The symlink points at the operator, so it is refused although its name differs; the "./" path
  // to the bench file is refused likewise, so the check resolves paths instead of comparing text.
  fs::create_symlink(path("relu.py"), path("link_to_relu.py"));
  struct Case {
    std::string output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {arg("relu.py"), "Output path must differ from the operator file: " + arg("relu.py")},
      {arg("link_to_relu.py"), "Output path must differ from the operator file: " + arg("link_to_relu.py")},
      {(dir_.path() / "relu" / "." / "bench_relu.py").string(),
       "Output path must differ from the bench file: " + arg("bench_relu.py")},
  };
  const auto before = std::make_pair(read_file(path("relu.py")), read_file(path("bench_relu.py")));
  for (const auto& c : cases) {
    const CommandResult run = opforge({"run-bench", "--bench-file", arg("bench_relu.py"), "--operator-file",
                                       arg("relu.py"), "--bench-mode", "perf-counter", "-o", c.output});
    EXPECT_EQ(run.exit_code, 2) << c.output << run.err;
    EXPECT_TRUE(contains(run.err, "error: " + c.message + "\n")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Both inputs must stay byte-identical and no default perf file may appear, so no refused run
  // wrote anything.
  EXPECT_EQ(std::make_pair(read_file(path("relu.py")), read_file(path("bench_relu.py"))), before);
  EXPECT_FALSE(fs::exists(path("relu_perf.txt")));
}

TEST_F(EvalLocalTest, FileNamesThatAreNotUtf8) {
  // Bytes 0xff and 0xfe never occur in valid UTF-8, so this folder name checks that paths pass
  // through and are printed back byte for byte.
  const fs::path odd = dir_.path() / "ws-\xff\xfe";
  fs::copy(dir_.path() / "relu", odd, fs::copy_options::recursive);
  const CommandResult test = opforge({"run-test", "--test-file", (odd / "test_relu.py").string(), "--operator-file",
                                      (odd / "relu.py").string()});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  EXPECT_TRUE(test.out.ends_with("4/4 cases passed\nReturn code: 0\n")) << test.out;
  const CommandResult bench = opforge({"run-bench", "--bench-file", (odd / "bench_relu.py").string(),
                                       "--operator-file", (odd / "relu.py").string(), "--bench-mode", "perf-counter"});
  EXPECT_EQ(bench.exit_code, 0) << bench.out << bench.err;
  EXPECT_EQ(bench.out, "Perf file: " + (odd / "relu_perf.txt").string() + "\n" + kPerfHint);
  EXPECT_TRUE(fs::exists(odd / "relu_perf.txt"));
}

TEST_F(EvalLocalTest, BenchFailuresAreExplained) {
  write_file(path("torn_bench.py"), "# opforge: bench-mode=perf-counter\nimport os\n"
                                    "open(os.environ['OPFORGE_PERF_FILE'], 'w').write('n1 12.5\\n')\n");
  struct Case {
    const char* bench;
    std::vector<std::string> mode;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"bench_relu.py", {},
       "Bench harness bench_relu.py supports bench mode perf-counter, not torch-npu-profiler; pass "
       "--bench-mode perf-counter\n"},
      {"scripted.py", {"--bench-mode", "msprof"}, "Bench mode msprof needs the msprof profiler"},
      {"torn_bench.py", {"--bench-mode", "perf-counter"},
       "The benchmark wrote a perf file that cannot be used, so none was kept: Malformed perf file "
       "OPFORGE_PERF_FILE, line 1: expected 3 fields"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run-bench", "--bench-file", arg(c.bench), "--operator-file", arg("relu.py")};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const CommandResult run = opforge(args);
    EXPECT_EQ(run.exit_code, 1) << c.bench << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.err_part)) << run.err;
    EXPECT_FALSE(contains(run.out, "Perf file:")) << run.out;
  }
  // None of the failed benches may leave the default perf file behind.
  EXPECT_FALSE(fs::exists(path("relu_perf.txt")));
}

TEST_F(EvalLocalTest, SimulatorRunsOneCase) {
  const CommandResult run = opforge({"run-simulator", "--bench-file", arg("bench_relu.py"), "--operator-file",
                                     arg("relu.py"), "--case-id", "n16384", "--kernel-name", "relu_kernel"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One case is simulated and the output is a single line naming the case, its element count and
  // the kernel.
  EXPECT_TRUE(run.out.starts_with("simulated case n16384 (16384 elements), kernel relu_kernel: ")) << run.out;
  EXPECT_EQ(occurrences(run.out, "\n"), 1) << run.out;

  const CommandResult unknown = opforge({"run-simulator", "--bench-file", arg("bench_relu.py"),
                                         "--operator-file", arg("relu.py"), "--case-id", "n3"});
  // An unknown case id is a usage error with exit code 2.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(contains(unknown.err, "unknown case id 'n3'")) << unknown.err;
}

TEST_F(EvalLocalTest, CompareResultAgreesDiffersOrRefuses) {
  // close.pt differs from ref.pt by 1e-6 in one value and matches; far.pt differs by 0.1 at index
  // [1] and is listed; torn.pt is not valid JSON.
  write_file(path("ref.pt"), result_text("[1.0, 2.0, -3.5]"));
  write_file(path("close.pt"), result_text("[1.000001, 2.0, -3.5]"));
  write_file(path("far.pt"), result_text("[1.0, 2.1, -3.5]"));
  write_file(path("torn.pt"), R"({"format": "opforge-result", "version": 1, "cases": {"c": [1.0)");
  struct Case {
    const char* candidate;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out_part;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"close.pt", {}, 0, "Results match: 1 cases, 3 values within rtol=1e-05, atol=1e-08.\n", ""},
      {"far.pt", {}, 1, "  case c [1]: reference 2.0, new 2.1, |difference| 0.1\n", ""},
      {"torn.pt", {}, 1, "", "compare-result: Malformed result file " + arg("torn.pt") + ": not valid JSON"},
      {"torn.pt", {{"OPFORGE_DEBUG", "true"}}, 1, "", "Traceback (most recent call last)"},
  };
  for (const auto& c : cases) {
    const CommandResult run =
        opforge({"compare-result", "--oracle-result", arg("ref.pt"), "--new-result", arg(c.candidate)}, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.candidate << run.out << run.err;
    EXPECT_TRUE(contains(run.out, c.out_part)) << run.out;
    EXPECT_TRUE(contains(run.err, c.err_part)) << run.err;
    if (c.env.empty()) EXPECT_FALSE(contains(run.err, "Traceback")) << run.err;
  }
  const CommandResult missing =
      opforge({"compare-result", "--ref-result", arg("ref.pt"), "--new-result", arg("nope.pt")});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(contains(missing.err, "error: New result path does not exist: " + arg("nope.pt"))) << missing.err;
}

TEST_F(EvalLocalTest, ComparePerfSkipsFailedEntriesOnlyWhenAsked) {
  const fs::path samples = testing::source_dir() / "examples/perf-samples";
  const std::string baseline = (samples / "baseline_perf.txt").string();
  const std::string candidate = (samples / "candidate_perf.txt").string();
  const auto compare = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"compare-perf", "--baseline", baseline, "--compare", candidate};
    args.insert(args.end(), extra.begin(), extra.end());
    return opforge(args);
  };

  // By default that single failed entry makes the whole comparison fail with exit code 1 and
  // nothing on stdout.
  const CommandResult strict = compare({});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(strict.out, "");
  EXPECT_EQ(strict.err, "compare-perf: Malformed perf file " + candidate +
                            ", line 6: kernel_us is ERROR (the measurement failed)\n");

  const CommandResult long_form = compare({"--skip-latency-errors"});
  const CommandResult short_form = compare({"--skip-error"});
  EXPECT_EQ(long_form.exit_code, 0) << long_form.err;
  // --skip-error and --skip-latency-errors produce identical output, which lists the skipped entry
  // with its file line and id.
  EXPECT_EQ(long_form.out, short_form.out);
  EXPECT_TRUE(contains(long_form.out, "Skipped 1 entry that could not be compared:\n"
                                      "  candidate line 6 (huge): kernel_us is ERROR (the measurement "
                                      "failed)\n"))
      << long_form.out;

  struct Case {
    const char* source;
    std::vector<std::string> headers;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"auto", {"Metric source: kernel, chosen by auto\n"}, "Geomean speedup (kernel): 1.340x"},
      {"kernel", {"Metric source: kernel\n"}, "Geomean speedup (kernel): 1.340x"},
      {"total-op", {"Metric source: total-op\n"}, "Geomean speedup (total-op): 1.269x"},
      {"all", {"Metric source: kernel\n", "Metric source: total-op\n"}, "Geomean speedup (total-op): 1.269x"},
  };
  for (const auto& c : cases) {
    const CommandResult run = compare({"--skip-error", "--metric-source", c.source});
    EXPECT_EQ(run.exit_code, 0) << c.source << run.err;
    for (const auto& header : c.headers) EXPECT_TRUE(contains(run.out, header)) << c.source << run.out;
    EXPECT_TRUE(contains(run.out, c.summary)) << c.source << run.out;
    // "huge" followed by two spaces would start a table row, so the skipped entry must never be
    // listed among the compared results.
    EXPECT_FALSE(contains(run.out, "huge  ")) << run.out;
  }
}

TEST_F(EvalLocalTest, ComparePerfRefusesBrokenFiles) {
  write_file(path("torn_perf.txt"), "id kernel_us total_op_us\nsmall 12.5 20\nmedium 110\n");
  const fs::path baseline = testing::source_dir() / "examples/perf-samples/baseline_perf.txt";
  const CommandResult torn = opforge({"compare-perf", "--baseline", baseline.string(), "--compare",
                                      arg("torn_perf.txt"), "--metric-source", "total-op"});
  EXPECT_EQ(torn.exit_code, 1);
  EXPECT_EQ(torn.err, "compare-perf: Malformed perf file " + arg("torn_perf.txt") +
                          ", line 3: expected 3 fields (id kernel_us total_op_us), found 2\n");

  const CommandResult missing =
      opforge({"compare-perf", "--baseline", arg("nope.txt"), "--compare", arg("torn_perf.txt")});
  // A missing baseline is caught before any file is read, as a usage error with exit code 2.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(contains(missing.err, "error: Baseline perf path does not exist: " + arg("nope.txt")))
      << missing.err;
}

}  // namespace
}  // namespace opforge
