#pragma once
// How far optimization got in a workspace or a batch root, from the artifacts
// an optimize run leaves: baseline and round perf files, opt-note.md and the
// verify states. Verify, log-check and reports reuse the inspection.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The latency view a round is compared with the baseline on: the one its
// round state names, else the perf file's automatic one.
enum class RoundMetricSource { automatic, kernel, total_op };

// ok: a best round was found; warning: a session without one.
enum class OptimizeStatusState { ok, warning, no_session };

struct OptimizeStatusRound {
  std::string round_name;  // "round-N"
  RoundMetricSource effective_metric_source = RoundMetricSource::automatic;
  double avg_improvement = 0;
  double geomean_speedup = 0;
  double mean_latency = 0;
};

struct OptimizeStatusWorkspace {
  fs::path workspace;
  OptimizeStatusState state = OptimizeStatusState::no_session;
  std::optional<double> avg_improvement;
  std::optional<double> geomean_speedup;
  std::optional<std::string> best_round;
  std::optional<std::string> logged_best;
  std::vector<std::string> warnings;  // first occurrence kept
  std::optional<fs::path> latest_verify_state;
  bool verified = false;
  std::optional<double> verified_geomean_speedup;
  // Every round compared with the baseline, in round order (the best among them).
  std::vector<OptimizeStatusRound> comparable_rounds;

  void add_warning(const std::string& warning);
};

// True when the directory holds baseline perf data, opt-note.md, a round
// directory or a top-level *_perf.txt.
bool workspace_has_optimize_artifacts(const fs::path& workspace);

OptimizeStatusWorkspace inspect_optimize_status_workspace(const fs::path& workspace);
// The same for many workspaces, with the skill calls of all of them batched;
// results in the order given.
std::vector<OptimizeStatusWorkspace> inspect_optimize_status_workspaces(const std::vector<fs::path>& workspaces);
// One result per immediate subdirectory of `root` (hidden ones included, links
// not taken), in path order.
std::vector<OptimizeStatusWorkspace> scan_optimize_status_workspaces(const fs::path& root);
// What the status command shows for `root`: the workspace itself when it
// holds optimize artifacts, else one result per immediate subdirectory;
// absent when it is neither a workspace nor has subdirectories.
std::optional<std::vector<OptimizeStatusWorkspace>> inspect_optimize_status_input(const fs::path& root);

struct BaselinePerfSelection {
  std::optional<fs::path> file;
  bool failed = false;  // several candidates: the warning says so
  std::optional<std::string> warning;
};
// `top_level_perf_files`: the workspace's own *_perf.txt files in name order.
BaselinePerfSelection select_baseline_perf_file(const fs::path& workspace,
                                                const std::vector<fs::path>& top_level_perf_files);

struct LoggedBestDetails {
  std::optional<std::string> summary_best;
  std::optional<std::string> legacy_best;
  std::optional<std::string> logged_speedup;
};
LoggedBestDetails parse_logged_best_round_details(std::string_view note_text);

// "round-7" for "Round 7", "round-7" or "opt-round-7" in any case; else absent.
std::optional<std::string> normalize_round_name(std::string_view text);

double mean_value(const std::vector<double>& values);
// exp of the mean of the natural logarithms.
double geomean_value(const std::vector<double>& values);

// Latency per id, ids in sorted order.
using LatencyMap = std::map<std::string, double>;

// The per-id comparison of one round with the baseline; `round_number` is the
// round's decimal digits. Warnings go to `warnings`; absent when the id sets
// differ or no id is comparable.
std::optional<OptimizeStatusRound> compare_round_latencies(const LatencyMap& baseline, const LatencyMap& round,
                                                           const std::string& round_directory_name,
                                                           const std::string& round_number,
                                                           RoundMetricSource metric_source,
                                                           std::vector<std::string>& warnings);

// Highest geomean speedup; ties to the lower mean latency, then the earlier round.
const OptimizeStatusRound* choose_best_round(const std::vector<OptimizeStatusRound>& rounds);

std::optional<fs::path> find_latest_verify_state(const fs::path& workspace);
// (verified, verified geomean speedup).
std::pair<bool, std::optional<double>> inspect_verify_state_summary(const fs::path& verify_state);
struct LatestVerifyResult {
  std::optional<fs::path> path;
  bool verified = false;
  std::optional<double> speedup;
  std::optional<std::string> warning;  // why the state file could not be read
};
LatestVerifyResult inspect_latest_verify_result(const fs::path& workspace);

// Writes the text report or the Markdown table ("text" or "markdown");
// returns 0 when there was at least one workspace, else 1.
int render_optimize_status_results(const std::vector<OptimizeStatusWorkspace>& results, OutputSink& out,
                                   const std::string& format);

}  // namespace opforge
