/*
 * Tests how an optimize workspace is classified, how a resume mode is resolved against it, and how
 * a reset clears it. ResumeWorkspace builds each workspace on an OptimizeWorkspace fixture in
 * chainable steps, from a bare operator up to a full session. Each case table pairs such a builder
 * with the expected state, modes or refusal message. Refusal texts hold "{ws}" and "<gate>"
 * placeholders that are filled in per workspace before comparing. The last two tests use
 * workspace_snapshot to show that resolving leaves the tree unchanged, and that a reset removes
 * session files but not what symlinks point to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/optimize/resume.hpp"
#include "opforge/optimize/workspace_reset.hpp"
#include "support/test_support.hpp"
#include "support/workspace_snapshot.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::TempDir;
using testing::workspace_snapshot;
using testing::write_file;

// One perf case shared by the baseline and round 1 measurements.
const std::string kPerf = perf_text({{"case1", "10", "12"}});

// The first line is the test-mode metadata comment that classification reads from a harness.
std::string harness_with_mode(const std::string& mode) {
  return "# opforge: test-mode=" + mode + "\nimport kernel\n";
}

// A workspace "kernel" that a test shapes step by step. `session` is a
// complete, resumable session with a differential harness measured with
// perf-counter; each case breaks or adds one thing.
class ResumeWorkspace {
 public:
  // The workspace lives at dir/kernel. The cases expect kernel.py, test_kernel.py and
  // bench_kernel.py inside it.
  explicit ResumeWorkspace(const fs::path& dir) : ws_(dir / "kernel", "kernel") {}

  [[nodiscard]] const fs::path& dir() const { return ws_.dir(); }
  [[nodiscard]] fs::path op() const { return dir() / "kernel.py"; }
  [[nodiscard]] fs::path at(const std::string& name) const { return dir() / name; }

  ResumeWorkspace& operator_only() {
    write_file(op(), "def kernel(x):\n    return x\n");
    return *this;
  }
  // overrides are handed to with_baseline, and a differential test_kernel.py is written next to
  // the baseline.
  ResumeWorkspace& baseline(const Json& overrides = Json::object()) {
    ws_.with_baseline(kPerf, overrides);
    write_file(at("test_kernel.py"), harness_with_mode("differential"));
    return *this;
  }
  // A session adds the optimize note and round 1 on top of the baseline. The classify cases show
  // that dropping the note or the baseline makes it partial.
  ResumeWorkspace& session(const Json& overrides = Json::object()) {
    baseline(overrides);
    ws_.with_note("# note\n");
    ws_.with_round(1, kPerf);
    return *this;
  }
  // A session whose baseline state belongs to another operator in the same
  // workspace: the gate still passes, but none of its harnesses count.
  ResumeWorkspace& foreign_session() {
    // The paths are relative to baseline/, so ../other.py names the other.py written into the
    // workspace below.
    session({{"source_operator", "../other.py"},
             {"test_file", "../other_test.py"},
             {"bench_file", "../other_bench.py"},
             {"test_mode", "differential"},
             {"bench_mode", "perf-counter"}});
    for (const char* name : {"other.py", "other_test.py", "other_bench.py"}) write(name, "# other\n");
    return *this;
  }
  // remove_all, so a name can refer to a file or to a directory such as baseline.
  ResumeWorkspace& remove(const std::string& name) {
    fs::remove_all(at(name));
    return *this;
  }
  ResumeWorkspace& write(const std::string& name, const std::string& text) {
    write_file(at(name), text);
    return *this;
  }

 private:
  OptimizeWorkspace ws_;
};

// State overrides that agree with the differential harness written by baseline() and choose the
// perf-counter bench mode.
const Json kPerfCounter = Json::object({{"bench_mode", "perf-counter"}, {"test_mode", "differential"}});

struct ClassifyCase {
  const char* name;
  std::function<void(ResumeWorkspace&)> build;
  WorkspaceState state;
  std::string detail;  // "" for none; "<gate>" for the first gate issue
};

// A baseline that passes without note or round is no session. A failing gate, or any missing or
// duplicated piece, is partial, with the first issue as detail. Only a complete session is
// resumable.
TEST(ClassifyOptimizeWorkspace, AppliesTheFirstMatchingRule) {
  const ClassifyCase cases[] = {
      {"operator only", [](ResumeWorkspace& w) { w.operator_only(); }, WorkspaceState::no_session, ""},
      {"passing baseline without markers", [](ResumeWorkspace& w) { w.baseline(kPerfCounter); },
       WorkspaceState::no_session, ""},
      {"failing baseline without markers", [](ResumeWorkspace& w) { w.baseline().remove("baseline/kernel_perf.txt"); },
       WorkspaceState::partial_session, "<gate>"},
      {"note without baseline", [](ResumeWorkspace& w) { w.operator_only().write("opt-note.md", "n\n"); },
       WorkspaceState::partial_session, "missing established baseline/"},
      {"round without note", [](ResumeWorkspace& w) { w.session(kPerfCounter).remove("opt-note.md"); },
       WorkspaceState::partial_session, "missing opt-note.md"},
      {"no test harness", [](ResumeWorkspace& w) { w.foreign_session().remove("test_kernel.py"); },
       WorkspaceState::partial_session, "missing generated test harness for kernel.py"},
      {"two test harnesses",
       [](ResumeWorkspace& w) {
         // A second harness named differential_test_kernel.py is a second candidate next to
         // test_kernel.py.
         w.session(kPerfCounter).write("differential_test_kernel.py", harness_with_mode("differential"));
       },
       WorkspaceState::partial_session, "multiple test harnesses exist"},
      {"no bench harness", [](ResumeWorkspace& w) { w.foreign_session().remove("bench_kernel.py"); },
       WorkspaceState::partial_session, "missing bench_kernel.py"},
      {"harness without test mode",
       [](ResumeWorkspace& w) { w.session(kPerfCounter).write("test_kernel.py", "# opforge: test-mode=fuzzy\n"); },
       WorkspaceState::partial_session, "unreadable test-mode metadata in test_kernel.py"},
      {"unknown bench mode",
       [](ResumeWorkspace& w) { w.session({{"bench_mode", "stopwatch"}}); },
       WorkspaceState::partial_session,
       "unable to resolve bench mode from baseline/state.json: unknown bench mode: stopwatch"},
      // The declared ../test_kernel.py is also test_<stem>.py: one harness.
      {"declared harness counted once", [](ResumeWorkspace& w) { w.session(kPerfCounter); },
       WorkspaceState::resumable_session, ""},
      // A declared harness under another name is found and joins the others.
      {"declared harness under another name",
       [](ResumeWorkspace& w) {
         w.session({{"test_file", "../checks/kernel_check.py"}, {"bench_mode", "perf-counter"}})
             .write("checks/kernel_check.py", harness_with_mode("standalone"));
       },
       WorkspaceState::partial_session, "multiple test harnesses exist"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Each case gets its own temporary directory, so nothing one builder writes leaks into the
    // next case.
    TempDir dir;
    ResumeWorkspace workspace(dir.path());
    item.build(workspace);
    const WorkspaceClassification classification = classify_optimize_workspace(workspace.op(), workspace.dir());
    // States are compared through their text form, so a failure prints readable names.
    EXPECT_EQ(workspace_state_text(classification.state), workspace_state_text(item.state));
    // "<gate>" defers the expected detail to the first entry of baseline_gate_issues for the same
    // workspace.
    if (item.detail == "<gate>") {
      EXPECT_EQ(classification.detail, baseline_gate_issues(workspace.dir()).front());
    } else if (item.detail.empty()) {
      // The streamed *detail is evaluated only when the expectation fails, that is only when
      // detail holds a value.
      EXPECT_FALSE(classification.detail.has_value()) << *classification.detail;
    } else {
      EXPECT_EQ(classification.detail, item.detail);
    }
    // Modes travel only with a resumable session.
    EXPECT_EQ(classification.test_mode.has_value(), item.state == WorkspaceState::resumable_session);
    EXPECT_EQ(classification.bench_mode.has_value(), item.state == WorkspaceState::resumable_session);
  }
}

struct ResolveCase {
  const char* name;
  std::function<void(ResumeWorkspace&)> build;
  const char* mode;
  std::optional<TestMode> test_mode;
  std::optional<BenchMode> bench_mode;
  // Either the refusal ("{ws}" stands for the workspace path) ...
  std::string refusal;
  // ... or the resolution.
  WorkspaceState state = WorkspaceState::no_session;
  // These defaults equal the auto-on-empty result; every success case still spells its values out.
  bool resume = false;
  TestMode resolved_test = TestMode::differential;
  BenchMode resolved_bench = BenchMode::torch_npu_profiler;
};

TEST(ResolveOptimizeResume, DecidesModesOrRefusesWithTheExactMessage) {
  const auto empty = [](ResumeWorkspace& w) { w.operator_only(); };
  const auto session = [](ResumeWorkspace& w) { w.session(kPerfCounter); };
  // A baseline without note or round, measured with standalone and perf-counter. It classifies as
  // no session, yet its modes constrain fresh and auto, as the cases below show.
  const auto reused_baseline = [](ResumeWorkspace& w) {
    w.baseline({{"test_mode", "standalone"}, {"bench_mode", "perf-counter"}});
  };
  const auto failing_baseline = [](ResumeWorkspace& w) { w.baseline().remove("baseline/kernel_perf.txt"); };
  const std::optional<TestMode> none_t;
  const std::optional<BenchMode> none_b;
  // fresh refuses any existing artifacts, even a failing baseline that auto reports as partial.
  // continue reports the first missing piece in its own wording.
  const ResolveCase cases[] = {
      {"auto on an empty workspace", empty, "auto", none_t, none_b, "", WorkspaceState::no_session, false,
       TestMode::differential, BenchMode::torch_npu_profiler},
      {"fresh keeps requested modes", empty, "fresh", TestMode::standalone, BenchMode::msprof, "",
       WorkspaceState::no_session, false, TestMode::standalone, BenchMode::msprof},
      {"fresh over a session", session, "fresh", none_t, none_b,
       "resume fresh refused because optimize artifacts already exist in {ws}"},
      {"fresh over a failing baseline", failing_baseline, "fresh", none_t, none_b,
       "resume fresh refused because optimize artifacts already exist in {ws}"},
      {"auto over a failing baseline", failing_baseline, "auto", none_t, none_b,
       "resume auto found partial optimize state: <gate>"},
      {"auto resumes", session, "auto", none_t, none_b, "", WorkspaceState::resumable_session, true,
       TestMode::differential, BenchMode::perf_counter},
      {"continue resumes", session, "continue", TestMode::differential, BenchMode::perf_counter, "",
       WorkspaceState::resumable_session, true, TestMode::differential, BenchMode::perf_counter},
      {"auto test mode conflict", session, "auto", TestMode::standalone, none_b,
       "--test-mode standalone conflicts with existing harness test-mode differential"},
      {"continue test mode conflict", session, "continue", TestMode::standalone, BenchMode::msprof,
       "--test-mode standalone conflicts with existing harness test-mode differential"},
      {"continue bench mode conflict", session, "continue", none_t, BenchMode::msprof,
       "--bench-mode msprof conflicts with existing harness bench-mode perf-counter"},
      // A reused baseline keeps the modes it was measured with.
      {"fresh reusing a baseline", reused_baseline, "fresh", none_t, none_b, "", WorkspaceState::no_session, false,
       TestMode::standalone, BenchMode::perf_counter},
      {"fresh reusing a baseline, other test mode", reused_baseline, "fresh", TestMode::differential, none_b,
       "--test-mode differential conflicts with existing harness test-mode standalone"},
      {"auto reusing a baseline, other bench mode", reused_baseline, "auto", none_t, BenchMode::torch_npu_profiler,
       "--bench-mode torch-npu-profiler conflicts with existing harness bench-mode perf-counter"},
      {"continue without note", empty, "continue", none_t, none_b,
       "resume continue requires existing opt-note.md: {ws}/opt-note.md"},
      {"continue without baseline", [](ResumeWorkspace& w) { w.operator_only().write("opt-note.md", "n\n"); },
       "continue", none_t, none_b,
       "resume continue requires established baseline/: {ws}/baseline (missing established baseline/)"},
      {"continue without test harness", [](ResumeWorkspace& w) { w.foreign_session().remove("test_kernel.py"); },
       "continue", none_t, none_b, "resume continue requires an existing generated test harness for kernel.py"},
      {"continue with two test harnesses",
       [](ResumeWorkspace& w) {
         w.session(kPerfCounter).write("differential_test_kernel.py", harness_with_mode("differential"));
       },
       "continue", none_t, none_b,
       "resume continue found multiple test harnesses. Keep only the active optimize test harness."},
      {"continue without bench harness", [](ResumeWorkspace& w) { w.foreign_session().remove("bench_kernel.py"); },
       "continue", none_t, none_b, "resume continue requires an existing generated benchmark harness: {ws}/bench_kernel.py"},
      {"continue with unreadable test mode",
       [](ResumeWorkspace& w) { w.session(kPerfCounter).write("test_kernel.py", "import kernel\n"); }, "continue",
       none_t, none_b, "resume continue requires readable 'test-mode' metadata: {ws}/test_kernel.py"},
      // A partial classification carries no modes, so an unreadable bench mode
      // is reported by the test-mode check.
      {"continue with unreadable bench mode", [](ResumeWorkspace& w) { w.session({{"bench_mode", "stopwatch"}}); },
       "continue", none_t, none_b, "resume continue requires readable 'test-mode' metadata: {ws}/test_kernel.py"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    ResumeWorkspace workspace(dir.path());
    item.build(workspace);
    const auto resolve = [&] {
      // The fourth argument is false in every case of this table.
      return resolve_optimize_resume(workspace.op(), workspace.dir(), item.mode, false, item.test_mode,
                                     item.bench_mode);
    };
    if (!item.refusal.empty()) {
      std::string expected = item.refusal;
      // Only the first occurrence of each placeholder is replaced; each message holds at most one.
      if (const auto at = expected.find("{ws}"); at != std::string::npos) {
        expected.replace(at, 4, workspace.dir().string());
      }
      if (const auto at = expected.find("<gate>"); at != std::string::npos) {
        expected.replace(at, 6, baseline_gate_issues(workspace.dir()).front());
      }
      // A call that returns instead of throwing counts as a failure. An exception other than
      // ValueError escapes and fails the test as well.
      try {
        resolve();
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), expected);
      }
      // Refusal cases skip the resolution checks below.
      continue;
    }
    const ResumeResolution resolution = resolve();
    EXPECT_EQ(workspace_state_text(resolution.workspace_state), workspace_state_text(item.state));
    EXPECT_EQ(resolution.resume_existing_session, item.resume);
    EXPECT_EQ(test_mode_text(resolution.test_mode), test_mode_text(item.resolved_test));
    EXPECT_EQ(bench_mode_text(resolution.bench_mode), bench_mode_text(item.resolved_bench));
  }
}

TEST(ResolveOptimizeResume, LooksWithoutChangingAnything) {
  TempDir dir;
  ResumeWorkspace workspace(dir.path());
  // kernel_result.pt is a file that a reset removes, so its survival shows that no mode reset the
  // workspace.
  workspace.session(kPerfCounter).write("kernel_result.pt", "pt");
  const auto before = workspace_snapshot(workspace.dir());
  // The standalone test mode conflicts with the differential harness, so some calls throw; the
  // catch lets the loop try every mode.
  for (const char* mode : {"auto", "continue", "fresh"}) {
    try {
      resolve_optimize_resume(workspace.op(), workspace.dir(), mode, false, TestMode::standalone, std::nullopt);
    } catch (const ValueError&) {
    }
  }
  // Classification on its own is run too, with its result discarded.
  static_cast<void>(classify_optimize_workspace(workspace.op(), workspace.dir()));
  EXPECT_EQ(workspace_snapshot(workspace.dir()), before);
}

TEST(ResetOptimizeWorkspace, RemovesSessionArtifactsAndOnlyUnlinksLinks) {
  TempDir dir;
  ResumeWorkspace workspace(dir.path());
  // The workspace gets session files, user files and symlinks to checkpoints outside it. Only the
  // operator, the harnesses and the two user files are expected to survive the reset.
  workspace.session(kPerfCounter)
      .write("learned_lessons.md", "l\n")
      .write("opt_kernel.py", "o\n")
      .write("kernel_result.pt", "pt")
      .write(".opforge/supervisor-report.md", "r\n")
      .write("opforge-logs/run/show-output.log", "s\n")
      .write("notes.md", "mine\n")
      .write("opt-round-notes.txt", "a file, not a round\n");
  // The real baseline directory is removed so a symlink can take its name.
  workspace.remove("baseline");
  // Checkpoints the user keeps elsewhere, linked into the workspace.
  const fs::path outside = dir.path() / "elsewhere";
  write_file(outside / "baseline" / "state.json", "{}\n");
  write_file(outside / "round3" / "opt_kernel.py", "keep\n");
  write_file(outside / "keep_result.pt", "keep\n");
  fs::create_directory_symlink(outside / "baseline", workspace.at("baseline"));
  fs::create_directory_symlink(outside / "round3", workspace.at("opt-round-3"));
  fs::create_symlink(outside / "keep_result.pt", workspace.at("linked_result.pt"));
  const auto outside_before = workspace_snapshot(outside);

  reset_optimize_workspace(workspace.op(), workspace.dir());

  // The targets outside the workspace keep their content, so links were removed without following
  // them.
  EXPECT_EQ(workspace_snapshot(outside), outside_before);
  const auto left = workspace_snapshot(workspace.dir());
  std::vector<std::string> names;
  // Only the entry names are compared, so the check covers what survives, not its content.
  for (const auto& [name, content] : left) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"bench_kernel.py", "kernel.py", "notes.md", "opt-round-notes.txt",
                                             "test_kernel.py"}));
  // After a reset the harnesses remain, yet a fresh start is allowed.
  const ResumeResolution resolution =
      resolve_optimize_resume(workspace.op(), workspace.dir(), "fresh", true, std::nullopt, std::nullopt);
  EXPECT_EQ(resolution.workspace_state, WorkspaceState::no_session);
}

}  // namespace
}  // namespace opforge
