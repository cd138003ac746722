/*
 * Decides how an optimize run treats its workspace: the workspace is classified as holding no
 * session, a partial one or a resumable one, and the requested resume mode is then applied to that
 * classification. WorkspaceFacts reads each workspace fact when first asked and caches the costly
 * ones, so classify, fresh_session and require_continuable can share one instance without
 * repeating lookups. The harness lookup reads the baseline state, so loading harnesses also loads
 * the state. classify runs its checks in a fixed order and reports only the first failure as the
 * partial detail. resolve_optimize_resume builds one WorkspaceFacts, classifies it, then branches
 * on "fresh", "continue" or auto, and assert_modes refuses any mode conflict.
 */
#include "opforge/optimize/resume.hpp"

#include <fmt/format.h>

#include <system_error>
#include <variant>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/optimize/baseline.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/optimize/harness_discovery.hpp"
#include "opforge/optimize/naming.hpp"

namespace opforge {
namespace {

// The note's presence marks a session, and `continue` requires it.
constexpr const char* kNoteName = "opt-note.md";

// The error_code overload returns false on error, so a path whose status cannot be read counts as
// absent rather than throwing.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A missing "test-mode" entry, or any Error raised while parsing or converting the metadata,
// yields nullopt. InterruptedError is caught first and rethrown, so an interrupt propagates
// instead of being reported as unreadable metadata.
std::optional<TestMode> harness_test_mode(const fs::path& harness) {
  try {
    const auto metadata = parse_test_metadata(harness);
    const auto found = metadata.find("test-mode");
    if (found == metadata.end()) return std::nullopt;
    return test_mode_from_text(found->second);
  } catch (const InterruptedError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// What the rules read from the workspace, each fact looked up once and only
// when a rule needs it: the baseline script is a round trip to Python.
class WorkspaceFacts {
 public:
  WorkspaceFacts(const fs::path& operator_path, const fs::path& workspace)
      : operator_path_(operator_path), workspace_(workspace) {}

  [[nodiscard]] const fs::path& operator_path() const { return operator_path_; }
  [[nodiscard]] const fs::path& workspace() const { return workspace_; }
  // has_note and has_baseline_dir ask the filesystem again on every call; only the baseline issue,
  // state and harnesses are cached.
  [[nodiscard]] fs::path note_path() const { return workspace_ / kNoteName; }
  [[nodiscard]] bool has_note() const { return path_exists(note_path()); }
  [[nodiscard]] bool has_baseline_dir() const { return path_exists(baseline_dir(workspace_)); }

  // The name prefix is tested before the directory check, so unrelated entries cost no type
  // lookup. A listing error ends the scan, and an entry whose type cannot be read counts as not a
  // directory.
  [[nodiscard]] bool has_session_marker() const {
    if (has_note()) return true;
    std::error_code error;
    for (fs::directory_iterator it(workspace_, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (it->path().filename().string().starts_with(kRoundDirectoryPrefix) && it->is_directory(type_error)) {
        return true;
      }
    }
    return false;
  }

  // Computed once. The returned reference stays valid for the object's lifetime, so callers may
  // test it and then dereference it.
  const std::optional<std::string>& baseline_issue() {
    if (!issue_loaded_) {
      issue_ = opforge::baseline_issue(workspace_);
      issue_loaded_ = true;
    }
    return issue_;
  }

  // The baseline state, absent when the script reports it missing or
  // invalid (a ValueError); any other failure is not ours to hide.
  const std::optional<BaselineState>& state() {
    // After a ValueError, state_ stays empty and the message is kept for bench_mode. Any other
    // exception leaves state_loaded_ false, so a later call tries again.
    if (!state_loaded_) {
      try {
        state_ = load_baseline_state(workspace_);
      } catch (const ValueError& error) {
        state_error_ = error.what();
      }
      state_loaded_ = true;
    }
    return state_;
  }

  const std::vector<fs::path>& test_harnesses() {
    load_harnesses();
    return test_harnesses_;
  }

  const fs::path& bench_harness() {
    load_harnesses();
    return bench_harness_;
  }

  // The bench mode of the baseline state, whether or not that state belongs
  // to this operator, or why it cannot be read.
  std::variant<BenchMode, std::string> bench_mode() {
    // Both an unreadable state and unparsable bench-mode text come back as the string alternative,
    // giving callers a single failure path.
    if (!state()) return state_error_;
    try {
      return parse_bench_mode(state_->bench_mode);
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
  }

 private:
  void load_harnesses() {
    if (harnesses_loaded_) return;
    // The declared harnesses depend on the baseline state, so this triggers state() first. The
    // test list and the bench path are resolved together, once.
    const DeclaredHarnesses declared = declared_harnesses(operator_path_, workspace_, state());
    test_harnesses_ = existing_test_harnesses(operator_path_, declared);
    bench_harness_ = existing_bench_harness(operator_path_, declared);
    harnesses_loaded_ = true;
  }

  fs::path operator_path_;
  fs::path workspace_;
  // Each cache keeps a separate loaded flag because an empty result is itself a valid cached
  // answer.
  bool issue_loaded_ = false;
  std::optional<std::string> issue_;
  bool state_loaded_ = false;
  std::optional<BaselineState> state_;
  std::string state_error_;
  bool harnesses_loaded_ = false;
  std::vector<fs::path> test_harnesses_;
  fs::path bench_harness_;
};

// Partial classifications never carry modes, as the header requires.
WorkspaceClassification partial(std::string detail) {
  return {WorkspaceState::partial_session, std::move(detail), std::nullopt, std::nullopt};
}

// Checks run in order and the first failure becomes the detail. For example, a workspace with
// opt-note.md and two test harnesses is classified partial with "multiple test harnesses exist",
// even when the bench harness is also missing.
WorkspaceClassification classify(WorkspaceFacts& facts) {
  if (!facts.has_session_marker()) {
    // With no note and no round directory, a baseline/ that reports an issue is still partial,
    // because a half-made baseline is left behind. Without such a baseline the workspace counts as
    // no session.
    if (facts.has_baseline_dir() && facts.baseline_issue()) return partial(*facts.baseline_issue());
    return {};
  }
  if (facts.baseline_issue()) return partial(*facts.baseline_issue());
  if (!facts.has_note()) return partial("missing opt-note.md");
  const auto& tests = facts.test_harnesses();
  if (tests.empty()) {
    return partial(fmt::format("missing generated test harness for {}", facts.operator_path().filename().string()));
  }
  if (tests.size() > 1) return partial("multiple test harnesses exist");
  if (!path_exists(facts.bench_harness())) {
    return partial(fmt::format("missing {}", facts.bench_harness().filename().string()));
  }
  // The test mode comes from the single test harness's metadata. The bench mode below comes from
  // the baseline state.
  const std::optional<TestMode> test_mode = harness_test_mode(tests.front());
  if (!test_mode) {
    return partial(fmt::format("unreadable test-mode metadata in {}", tests.front().filename().string()));
  }
  const auto bench_mode = facts.bench_mode();
  if (const auto* error = std::get_if<std::string>(&bench_mode)) {
    return partial(fmt::format("unable to resolve bench mode from baseline/state.json: {}", *error));
  }
  // This is the only path that sets both modes, which resumed_session relies on.
  return {WorkspaceState::resumable_session, std::nullopt, test_mode, std::get<BenchMode>(bench_mode)};
}

// A session goes on with the modes it was measured with: a different
// request is refused rather than mixing two measurement methods.
void assert_modes(const std::optional<TestMode>& existing_test, const std::optional<BenchMode>& existing_bench,
                  const std::optional<TestMode>& requested_test, const std::optional<BenchMode>& requested_bench) {
  // A conflict needs both sides present. An absent request or an unknown existing mode is never
  // refused, so a request may fill in a mode the session cannot report.
  if (requested_test && existing_test && *requested_test != *existing_test) {
    throw ValueError(fmt::format("--test-mode {} conflicts with existing harness test-mode {}",
                                 test_mode_text(*requested_test), test_mode_text(*existing_test)));
  }
  if (requested_bench && existing_bench && *requested_bench != *existing_bench) {
    throw ValueError(fmt::format("--bench-mode {} conflicts with existing harness bench-mode {}",
                                 bench_mode_text(*requested_bench), bench_mode_text(*existing_bench)));
  }
}

// A new session. When it reuses an established baseline/, that baseline's
// modes are the session's: a request must agree with them and an absent
// request takes them instead of the defaults.
ResumeResolution fresh_session(WorkspaceFacts& facts, const std::optional<TestMode>& requested_test,
                               const std::optional<BenchMode>& requested_bench) {
  std::optional<TestMode> baseline_test;
  std::optional<BenchMode> baseline_bench;
  // Baseline modes are taken only when baseline/ exists and its state loads. An unparsable bench
  // mode leaves baseline_bench empty, so the bench request is not checked against it.
  if (facts.has_baseline_dir() && facts.state()) {
    baseline_test = test_mode_from_text(facts.state()->test_mode);
    const auto bench_mode = facts.bench_mode();
    if (const auto* mode = std::get_if<BenchMode>(&bench_mode)) baseline_bench = *mode;
  }
  assert_modes(baseline_test, baseline_bench, requested_test, requested_bench);
  ResumeResolution resolution;
  resolution.workspace_state = WorkspaceState::no_session;
  resolution.resume_existing_session = false;
  // Precedence is request, then baseline, then default. With no --test-mode and a baseline
  // recording some mode, that mode is used; with neither, differential is used.
  resolution.test_mode = requested_test.value_or(baseline_test.value_or(TestMode::differential));
  resolution.bench_mode = requested_bench.value_or(baseline_bench.value_or(BenchMode::torch_npu_profiler));
  return resolution;
}

ResumeResolution resumed_session(const WorkspaceClassification& classification, const std::optional<TestMode>& requested_test,
                                 const std::optional<BenchMode>& requested_bench) {
  assert_modes(classification.test_mode, classification.bench_mode, requested_test, requested_bench);
  // Both modes are dereferenced unchecked. Callers guarantee them through classify's resumable
  // state or through require_continuable's last two checks.
  return {WorkspaceState::resumable_session, true, *classification.test_mode, *classification.bench_mode};
}

// The strict checks of `continue`, each with its own message.
void require_continuable(WorkspaceFacts& facts, const WorkspaceClassification& classification) {
  // Checks follow classify's order but throw, so `continue` reports the same first failure with a
  // path the user can act on.
  if (!facts.has_note()) {
    throw ValueError(fmt::format("resume continue requires existing opt-note.md: {}", display_path(facts.note_path())));
  }
  if (const auto& issue = facts.baseline_issue()) {
    throw ValueError(fmt::format("resume continue requires established baseline/: {} ({})",
                                 display_path(baseline_dir(facts.workspace())), *issue));
  }
  const auto& tests = facts.test_harnesses();
  if (tests.empty()) {
    throw ValueError(fmt::format("resume continue requires an existing generated test harness for {}",
                                 facts.operator_path().filename().string()));
  }
  if (tests.size() > 1) {
    throw ValueError("resume continue found multiple test harnesses. Keep only the active optimize test harness.");
  }
  if (!path_exists(facts.bench_harness())) {
    throw ValueError(fmt::format("resume continue requires an existing generated benchmark harness: {}",
                                 display_path(facts.bench_harness())));
  }
  if (!classification.test_mode) {
    throw ValueError(
        fmt::format("resume continue requires readable 'test-mode' metadata: {}", display_path(tests.front())));
  }
  if (!classification.bench_mode) {
    throw ValueError(fmt::format("resume continue requires readable 'bench-mode' metadata: {}",
                                 display_path(facts.bench_harness())));
  }
}

}  // namespace

// The trailing return covers enum values outside the three listed.
std::string_view workspace_state_text(WorkspaceState state) {
  switch (state) {
    case WorkspaceState::no_session:
      return "no-session";
    case WorkspaceState::partial_session:
      return "partial-session";
    case WorkspaceState::resumable_session:
      return "resumable-session";
  }
  return "no-session";
}

WorkspaceClassification classify_optimize_workspace(const fs::path& operator_path, const fs::path& workspace) {
  // Each call builds a fresh WorkspaceFacts, so nothing is cached between calls.
  WorkspaceFacts facts(operator_path, workspace);
  return classify(facts);
}

ResumeResolution resolve_optimize_resume(const fs::path& operator_path, const fs::path& workspace,
                                         std::string_view resume_mode, bool /*reset*/,
                                         const std::optional<TestMode>& requested_test_mode,
                                         const std::optional<BenchMode>& requested_bench_mode) {
  WorkspaceFacts facts(operator_path, workspace);
  const WorkspaceClassification classification = classify(facts);
  // `fresh` refuses partial sessions as well as resumable ones: any optimize artifact blocks it.
  if (resume_mode == "fresh") {
    if (classification.state != WorkspaceState::no_session) {
      throw ValueError(fmt::format("resume fresh refused because optimize artifacts already exist in {}",
                                   display_path(workspace)));
    }
    return fresh_session(facts, requested_test_mode, requested_bench_mode);
  }
  // `continue` runs its strict checks whatever the classification, so a partial workspace gets a
  // specific message instead of the generic partial detail.
  if (resume_mode == "continue") {
    require_continuable(facts, classification);
    return resumed_session(classification, requested_test_mode, requested_bench_mode);
  }
  // Auto mode: an empty workspace starts fresh, a partial one is refused with classify's detail,
  // and a resumable one is resumed.
  switch (classification.state) {
    case WorkspaceState::no_session:
      return fresh_session(facts, requested_test_mode, requested_bench_mode);
    case WorkspaceState::partial_session:
      throw ValueError(fmt::format("resume auto found partial optimize state: {}", classification.detail.value_or("")));
    case WorkspaceState::resumable_session:
      break;
  }
  return resumed_session(classification, requested_test_mode, requested_bench_mode);
}

}  // namespace opforge
