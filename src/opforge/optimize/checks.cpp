/*
 * Turns the raw answers of the baseline and round check scripts into one OptimizeCheckResult
 * shape, and removes PT files from an optimize workspace. check_baseline and check_round pass
 * raw_check_* output through normalize_check_result. That function reads fields the way a Python
 * record would, with Python-style truthiness and python_str text. cleanup_workspace_pt_files acts
 * only when ordinary_optimize_pt_cleanup_enabled says so. It covers the workspace, a real
 * baseline/ and the opt-round-* directories.
 */
#include "opforge/optimize/checks.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

// Python truthiness: null, false, zero, "" and empty arrays or objects are false. The string "0"
// is true.
bool python_truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// A key that is missing or null counts as absent, as a Python record field
// left at None would.
const Json* present(const Json& raw, const char* key) {
  const auto found = raw.find(key);
  if (found == raw.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

OptimizeCheckResult normalize_check_result(const Json& raw) {
  if (!raw.is_object()) throw TypeError("Optimize check result must be a record");

  // Issues are checked before kind and status, which gives the documented order of errors. A null
  // issues field counts as absent and raises TypeError. Each element is rendered by python_str
  // rather than rejected.
  const Json* issues = present(raw, "issues");
  if (issues == nullptr || !issues->is_array()) {
    throw TypeError("Optimize check issues must be a list or tuple of strings");
  }
  OptimizeCheckResult result;
  for (const auto& issue : *issues) result.issues.push_back(python_str(issue));

  const Json* kind = present(raw, "kind");
  // A missing kind becomes the text "None", which then fails the check below with "Unexpected
  // optimize check kind: None".
  result.kind = kind ? python_str(*kind) : "None";
  if (result.kind != "round" && result.kind != "baseline") {
    throw ValueError(fmt::format("Unexpected optimize check kind: {}", result.kind));
  }

  // Precedence is status, then decision, then ok. A record with status "pass" and decision
  // "hard-fail" passes.
  if (const Json* status = present(raw, "status")) {
    result.status = python_str(*status);
    if (result.status != "pass" && result.status != "fail") {
      throw ValueError(fmt::format("Unexpected optimize check status: {}", result.status));
    }
  } else if (const Json* decision = present(raw, "decision")) {
    const std::string text = python_str(*decision);
    if (text == "pass") {
      result.status = "pass";
    } else if (text == "hard-fail" || text == "revise-metadata" || text == "revise-required") {
      result.status = "fail";
    } else {
      throw ValueError(fmt::format("Unexpected optimize check decision: {}", text));
    }
  } else if (const Json* ok = present(raw, "ok")) {
    // ok 1 passes, while ok 0, "" or [] fails.
    result.status = python_truth(*ok) ? "pass" : "fail";
  } else {
    throw KeyError("Optimize check result must contain status, decision, or ok");
  }

  const Json* summary = present(raw, "summary");
  // A missing summary becomes empty text, and next_option stays unset when absent.
  result.summary = summary ? python_str(*summary) : "";
  if (const Json* next = present(raw, "next_option")) result.next_option = python_str(*next);
  return result;
}

OptimizeCheckResult check_baseline(const fs::path& baseline_directory) {
  return normalize_check_result(raw_check_baseline(baseline_directory));
}

OptimizeCheckResult check_round(const fs::path& round_directory, long long current_round,
                                long long final_round, const std::optional<OptimizeTarget>& optimize_target) {
  return normalize_check_result(raw_check_round(round_directory, current_round, final_round, optimize_target));
}

std::vector<std::string> cleanup_workspace_pt_files(const fs::path& workspace) {
  // When cleanup is disabled, an empty list is returned and nothing is touched.
  if (!ordinary_optimize_pt_cleanup_enabled()) return {};
  // The workspace's own PT files are reported by bare name; the others carry their directory as a
  // prefix.
  std::vector<std::string> removed = cleanup_dir_pt_files(workspace);
  // A linked baseline/ or round directory is skipped: its PT files are
  // checkpoints of wherever the link points, outside this workspace's care.
  std::error_code error;
  // symlink_status does not follow links, so a linked baseline/ reads as a symlink and is skipped.
  // A failed status read is skipped too.
  if (fs::is_directory(fs::symlink_status(workspace / "baseline", error))) {
    for (const auto& name : cleanup_dir_pt_files(workspace / "baseline")) removed.push_back("baseline/" + name);
  }
  std::vector<std::string> rounds;
  // Iteration stops quietly at the first error. Directory order is unspecified, so names are
  // collected and sorted; the text order puts opt-round-10 before opt-round-2.
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Matching is by name only. Entries that are files or links are filtered out below.
    if (name.starts_with("opt-round-")) rounds.push_back(name);
  }
  std::sort(rounds.begin(), rounds.end());
  for (const auto& name : rounds) {
    std::error_code type_error;
    if (!fs::is_directory(fs::symlink_status(workspace / name, type_error))) continue;
    for (const auto& pt_name : cleanup_dir_pt_files(workspace / name)) removed.push_back(name + "/" + pt_name);
  }
  return removed;
}

}  // namespace opforge
