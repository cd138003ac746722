// Artifact discovery of the status inspection: the baseline perf file and the
// latest verify state.
#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/results/status.hpp"
#include "opforge/results/status_internal.hpp"

namespace opforge {
namespace {

constexpr const char* kMultipleBaselinePerfFiles = "found multiple baseline perf files";

// Uses the error_code overload, so a missing path or a failed status check gives false instead of
// throwing.
bool file_exists_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool directory_exists_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Matches on the suffix alone, so a file named exactly "_perf.txt" also counts as a perf file.
bool is_perf_file_name(const std::string& name) {
  return name.ends_with("_perf.txt");
}

// stem() drops only the last extension, so "opt_add_perf.txt" gives "opt_add_perf", which matches.
bool stem_starts_with_opt(const fs::path& path) { return path.stem().string().starts_with("opt_"); }

}  // namespace

// Keeps first-seen order and drops exact repeats, so a message raised by many rounds of one
// workspace appears once.
void OptimizeStatusWorkspace::add_warning(const std::string& warning) {
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
}

// Iteration stops at the first listing error and returns what was gathered so far, so a missing
// directory yields an empty list; entries whose type cannot be read are skipped.
std::vector<fs::path> top_level_perf_files(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (is_perf_file_name(it->path().filename().string()) && it->is_regular_file(type_error)) {
      files.push_back(it->path());
    }
  }
  // Sorting makes the result independent of directory listing order, so the front() picks in
  // select_baseline_perf_file are reproducible.
  std::sort(files.begin(), files.end());
  return files;
}

// Any one marker is enough to treat the path as a single workspace rather than a root holding many
// workspaces.
bool workspace_has_optimize_artifacts(const fs::path& workspace) {
  if (file_exists_at(workspace / "baseline" / "perf.txt")) return true;
  if (directory_exists_at(workspace / "baseline") && !top_level_perf_files(workspace / "baseline").empty()) return true;
  std::error_code error;
  if (fs::exists(workspace / "opt-note.md", error)) return true;
  if (!numbered_round_directories(workspace).empty()) return true;
  return !top_level_perf_files(workspace).empty();
}

// Tries candidates in a fixed priority: baseline/perf.txt, a lone *_perf.txt inside baseline/, the
// perf file named after the operator file, baseline_perf.txt, a lone top-level perf file, then a
// lone top-level one whose stem does not start with "opt_". An empty file with failed unset means
// no baseline at all; failed means the choice was ambiguous.
BaselinePerfSelection select_baseline_perf_file(const fs::path& workspace,
                                                const std::vector<fs::path>& top_level) {
  BaselinePerfSelection selection;
  const auto fail = [&selection] {
    selection.failed = true;
    selection.warning = kMultipleBaselinePerfFiles;
    return selection;
  };
  const fs::path baseline = workspace / "baseline";
  if (file_exists_at(baseline / "perf.txt")) {
    selection.file = baseline / "perf.txt";
    return selection;
  }
  if (directory_exists_at(baseline)) {
    const auto inside = top_level_perf_files(baseline);
    if (inside.size() == 1) {
      selection.file = inside.front();
      return selection;
    }
    // Two or more perf files inside baseline/ end the search as ambiguous, even when the top-level
    // files would settle it.
    if (inside.size() > 1) return fail();
  }
  // Every later candidate is a top-level *_perf.txt file, so none of them can match when the
  // listing is empty.
  if (top_level.empty()) return selection;
  if (const auto operator_file = find_optimize_operator_file(workspace)) {
    // For example, an operator file "add.py" gives "add_perf.txt" in the workspace.
    const fs::path named = workspace / (operator_file->stem().string() + "_perf.txt");
    if (file_exists_at(named)) {
      selection.file = named;
      return selection;
    }
  }
  if (file_exists_at(workspace / "baseline_perf.txt")) {
    selection.file = workspace / "baseline_perf.txt";
    return selection;
  }
  if (top_level.size() == 1) {
    selection.file = top_level.front();
    return selection;
  }
  // Example: top-level "add_perf.txt" and "opt_add_perf.txt", with no earlier rule matching, leave
  // only "add_perf.txt", which is chosen; two survivors fail as ambiguous.
  std::vector<fs::path> not_optimized;
  std::copy_if(top_level.begin(), top_level.end(), std::back_inserter(not_optimized),
               [](const fs::path& path) { return !stem_starts_with_opt(path); });
  if (not_optimized.size() == 1) {
    selection.file = not_optimized.front();
    return selection;
  }
  return fail();
}

namespace {

// Digit runs compare as numbers, so `verify-X-10` comes after `verify-X-9`
// and a label's own time digits still order labels; equal keys fall back to
// plain text order.
bool verify_name_before(const std::string& left, const std::string& right) {
  // The two indices advance separately because digit runs of different lengths are each consumed
  // as one unit.
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < left.size() && j < right.size()) {
    if (digit(left[i]) && digit(right[j])) {
      std::size_t end_i = i;
      std::size_t end_j = j;
      while (end_i < left.size() && digit(left[end_i])) ++end_i;
      while (end_j < right.size() && digit(right[end_j])) ++end_j;
      std::string_view a(left.data() + i, end_i - i);
      std::string_view b(right.data() + j, end_j - j);
      while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
      while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
      // Without leading zeros, a longer digit run is the larger number: "10" sorts after "9".
      if (a.size() != b.size()) return a.size() < b.size();
      // For digit strings of equal length, text order equals numeric order.
      if (a != b) return a < b;
      i = end_i;
      j = end_j;
      continue;
    }
    if (left[i] != right[j]) return left[i] < right[j];
    ++i;
    ++j;
  }
  // Once one side runs out, the name with fewer characters left comes first, so "verify-1" sorts
  // before "verify-1a".
  if (left.size() - i != right.size() - j) return left.size() - i < right.size() - j;
  // Reached only when the keys tie, for example "verify-07" against "verify-7"; plain text order
  // then decides, keeping the ordering strict.
  return left < right;
}

}  // namespace

// Returns the verify-state.json of the "verify-*" directory that sorts last under
// verify_name_before. Directories without that file are ignored, and a missing opt-verify gives
// nullopt.
std::optional<fs::path> find_latest_verify_state(const fs::path& workspace) {
  std::optional<fs::path> latest;
  std::error_code error;
  for (fs::directory_iterator it(workspace / "opt-verify", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (!it->path().filename().string().starts_with("verify-") || !it->is_directory(type_error)) continue;
    const fs::path state = it->path() / "verify-state.json";
    if (file_exists_at(state) &&
        (!latest || verify_name_before(latest->parent_path().filename().string(), it->path().filename().string()))) {
      latest = state;
    }
  }
  return latest;
}

namespace {

// The state file as JSON, or why it cannot be read.
std::variant<Json, std::string> read_verify_state(const fs::path& verify_state) {
  // Only Error is caught; the failure becomes a message naming the file.
  try {
    return parse_json(read_text_file(verify_state));
  } catch (const Error& error) {
    return fmt::format("cannot read {}: {}", display_path(verify_state), error.what());
  }
}

// The state counts as verified only when all four steps exist as objects with status "passed"; any
// missing or malformed level gives false and no speedup. The speedup stays optional even when
// verified.
std::pair<bool, std::optional<double>> verify_state_summary(const Json& state) {
  const std::pair<bool, std::optional<double>> unverified{false, std::nullopt};
  if (!state.is_object()) return unverified;
  const auto result = state.find("verify-result");
  if (result == state.end() || !result->is_object()) return unverified;
  for (const char* step : {"test", "rerun_baseline_bench", "rerun_best_bench", "compare_perf"}) {
    const auto entry = result->find(step);
    if (entry == result->end() || !entry->is_object()) return unverified;
    const auto status = entry->find("status");
    // A status that is not the string "passed", such as "failed" or a number, counts as
    // unverified.
    if (status == entry->end() || *status != "passed") return unverified;
  }
  std::optional<double> speedup;
  const auto speedup_entry = result->find("speedup");
  if (speedup_entry != result->end() && speedup_entry->is_object()) {
    const auto geomean = speedup_entry->find("geomean_speedup");
    if (geomean != speedup_entry->end() && geomean->is_number()) speedup = geomean->get<double>();
  }
  return {true, speedup};
}

}  // namespace

// Unlike inspect_latest_verify_result, a read failure here gives only "not verified" and raises no
// warning.
std::pair<bool, std::optional<double>> inspect_verify_state_summary(const fs::path& verify_state) {
  const auto state = read_verify_state(verify_state);
  if (const auto* json = std::get_if<Json>(&state)) return verify_state_summary(*json);
  return {false, std::nullopt};
}

// Leaves verified false and speedup empty when there is no state file or it cannot be read. Only a
// read failure sets a warning.
LatestVerifyResult inspect_latest_verify_result(const fs::path& workspace) {
  LatestVerifyResult result;
  result.path = find_latest_verify_state(workspace);
  if (!result.path) return result;
  const auto state = read_verify_state(*result.path);
  if (const auto* problem = std::get_if<std::string>(&state)) {
    result.warning = *problem;
  } else {
    std::tie(result.verified, result.speedup) = verify_state_summary(std::get<Json>(state));
  }
  return result;
}

}  // namespace opforge
