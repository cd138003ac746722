/*
 * Gathers everything one verification of an optimize workspace needs and copies it into a new
 * folder under opt-verify/. prepare_verify_target takes the best round from the workspace status
 * and resolves the four baseline entries of baseline/state.json. It also finds the round's
 * operator output, and only then creates the folder and copies the two operators and both
 * harnesses into it, keeping their modification times. Because every check comes before the folder
 * is created, a failed check leaves the workspace unchanged.
 */
#include "opforge/results/verify_target.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract_records.hpp"

namespace opforge {
namespace {

constexpr const char* kRoundPrefix = "round-";

// The result is fifteen characters (eight date digits, a hyphen, six time digits), so the 32-byte
// buffer always fits.
std::string local_time_label() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// lexically_relative gives an empty path when no relative form exists, and a leading .. when path
// leaves root. With root /w, the path /w/a/b gives a/b (inside) and /x/y gives ../x/y (outside);
// nothing is read from disk.
bool is_within(const fs::path& path, const fs::path& root) {
  const auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// A baseline state entry: relative to baseline/ first, then to the workspace;
// it must be a file inside the workspace once links are followed.
fs::path resolve_baseline_entry(const fs::path& workspace, const std::string& label, const std::string& value) {
  const fs::path given(value);
  std::optional<fs::path> found;
  // An absolute value gives the same candidate on both passes; a relative one is tried under
  // baseline/ before the workspace itself, and a stat error counts as not found.
  for (const fs::path& base : {workspace / "baseline", workspace}) {
    const fs::path candidate = given.is_absolute() ? given : base / given;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      found = candidate.lexically_normal();
      break;
    }
  }
  if (!found) throw FileNotFoundError(fmt::format("Missing {} path from baseline/state.json: {}", label, value));
  // The containment check uses the resolved path, but the caller gets the lexically normalised
  // one.
  const fs::path real = resolved_path(*found);
  if (!is_within(real, resolved_path(workspace))) {
    throw ValueError(fmt::format("{} path from baseline/state.json is outside the workspace: {}", label,
                                 display_path(real)));
  }
  return *found;
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
  try {
    // copy_options::none makes the copy fail when the destination already exists.
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
  } catch (const fs::filesystem_error& error) {
    throw RuntimeError(fmt::format("Cannot copy {} to {}: {}", display_path(from), display_path(to),
                                   error.code().message()));
  }
}

void copy_harness(const fs::path& from, const fs::path& verify_dir, fs::path& copied) {
  copied = verify_dir / from.filename();
  std::error_code error;
  // symlink_status also catches a dangling link; a clash arises when the test and bench files
  // share a filename, or one shares the round operator's.
  if (fs::exists(fs::symlink_status(copied, error))) {
    throw RuntimeError(fmt::format("Verification input filename collision: {}", from.filename().string()));
  }
  copy_keeping_times(from, copied);
}

}  // namespace

fs::path create_verify_directory(const fs::path& workspace, const std::string& label) {
  const fs::path parent = workspace / "opt-verify";
  fs::create_directories(parent);
  const std::string base = "verify-" + label;
  for (int suffix = 1;; ++suffix) {
    const fs::path candidate = parent / (suffix == 1 ? base : fmt::format("{}-{}", base, suffix));
    // An EEXIST failure means the name is taken, so each attempt is exclusive. With label run the
    // tries are verify-run, verify-run-2, verify-run-3 and so on; any other error ends the loop.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) {
      throw RuntimeError(fmt::format("Cannot create verify directory {}: {}", display_path(candidate),
                                     std::strerror(errno)));
    }
  }
}

VerifyTarget prepare_verify_target(const fs::path& workspace, const std::optional<std::string>& label) {
  VerifyTarget target;
  target.workspace = workspace;
  target.optimize_status = inspect_optimize_status_workspace(workspace);
  if (!target.optimize_status.best_round) {
    throw ValueError(fmt::format("No numeric best round available for workspace: {}", display_path(workspace)));
  }
  target.selected_round = *target.optimize_status.best_round;
  // This assumes selected_round starts with round-: round-7 maps to opt-round-7.
  target.round_dir = workspace / ("opt-round-" + target.selected_round.substr(std::strlen(kRoundPrefix)));
  std::error_code error;
  if (!fs::is_directory(target.round_dir, error)) {
    throw FileNotFoundError(
        fmt::format("Best round directory does not exist: {}", display_path(target.round_dir)));
  }

  const BaselineState baseline = load_baseline_state(workspace);
  target.source_baseline_operator = resolve_baseline_entry(workspace, "baseline_operator", baseline.baseline_operator);
  target.source_test_file = resolve_baseline_entry(workspace, "test_file", baseline.test_file);
  target.source_bench_file = resolve_baseline_entry(workspace, "bench_file", baseline.bench_file);
  target.baseline_perf = resolve_baseline_entry(workspace, "perf_artifact", baseline.perf_artifact);
  target.test_mode = baseline.test_mode;
  target.bench_mode = baseline.bench_mode;

  const RoundArtifactsInspection round = inspect_round_artifacts(target.round_dir);
  if (!round.operator_path) {
    throw FileNotFoundError(
        fmt::format("Best round is missing round-local operator output: {}", display_path(target.round_dir)));
  }
  target.source_operator = round.operator_path->is_absolute() ? *round.operator_path
                                                              : target.round_dir / *round.operator_path;
  target.effective_metric_source = load_round_state(target.round_dir).effective_metric_source;

  target.verify_dir = create_verify_directory(workspace, label.value_or(local_time_label()));
  target.copied_operator = target.verify_dir / target.source_operator.filename();
  copy_keeping_times(target.source_operator, target.copied_operator);
  // The baseline_ prefix keeps the baseline operator from clashing with a round operator of the
  // same filename.
  target.baseline_operator = target.verify_dir / ("baseline_" + target.source_baseline_operator.filename().string());
  copy_keeping_times(target.source_baseline_operator, target.baseline_operator);
  copy_harness(target.source_test_file, target.verify_dir, target.test_file);
  copy_harness(target.source_bench_file, target.verify_dir, target.bench_file);
  return target;
}

}  // namespace opforge
