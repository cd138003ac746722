/*
 * Forwards calls to functions in the submit-baseline and submit-round scripts through call_skill
 * and converts the JSON they return into the records declared in the header. Each path argument is
 * passed as its display_path text. Each converter checks only the fields it reads and raises
 * TypeError when a value has the wrong kind; the rest of a returned record is either ignored or
 * kept as raw JSON. The SkillCall builders serve both the single-call forwarders here and callers
 * that batch calls.
 */
#include "opforge/optimize/contract_records.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract.hpp"

namespace opforge {
namespace {

// Both helpers run one call and keep only the returned value.
Json call_round(const std::string& function, Json args) {
  return call_skill(round_script_call(function, std::move(args))).value;
}

Json call_baseline(const std::string& function, Json args) {
  return call_skill(baseline_script_call(function, std::move(args))).value;
}

// A missing field and a non-text field raise the same TypeError, e.g. "BaselineState field
// `test_mode` must be a text".
std::string text_field(const Json& record, const char* field, const char* record_name) {
  const auto found = record.find(field);
  if (found == record.end() || !found->is_string()) {
    throw TypeError(fmt::format("{} field `{}` must be a text", record_name, field));
  }
  return found->get<std::string>();
}

void require_object(const Json& value, const char* record_name) {
  if (!value.is_object()) throw TypeError(fmt::format("{} must be a record", record_name));
}

// Any non-array value, and any array holding a non-text item, is refused; an empty array gives an
// empty list.
std::vector<std::string> text_list(const Json& value, const char* what) {
  if (!value.is_array()) throw TypeError(fmt::format("{} must be a list of texts", what));
  std::vector<std::string> result;
  for (const auto& item : value) {
    if (!item.is_string()) throw TypeError(fmt::format("{} must be a list of texts", what));
    result.push_back(item.get<std::string>());
  }
  return result;
}

}  // namespace

SkillCall round_script_call(const std::string& function, Json args) {
  SkillCall call;
  call.script = submit_round_script_path();
  call.function = function;
  call.args = std::move(args);
  return call;
}

SkillCall baseline_script_call(const std::string& function, Json args) {
  SkillCall call;
  call.script = submit_baseline_script_path();
  call.function = function;
  call.args = std::move(args);
  return call;
}

// With workspace /w, "perf.json" becomes /w/baseline/perf.json, while "/data/perf.json" is
// returned unchanged.
fs::path resolve_baseline_state_path(const fs::path& workspace, const std::string& value) {
  const fs::path path(value);
  return path.is_absolute() ? path : workspace / "baseline" / path;
}

// Reads only the seven text fields below. Any other fields the script returns are dropped, and a
// missing one is a TypeError.
BaselineState load_baseline_state(const fs::path& workspace) {
  const Json value = call_baseline("load_baseline_state", Json::array({display_path(workspace)}));
  require_object(value, "BaselineState");
  BaselineState state;
  state.source_operator = text_field(value, "source_operator", "BaselineState");
  state.baseline_operator = text_field(value, "baseline_operator", "BaselineState");
  state.test_file = text_field(value, "test_file", "BaselineState");
  state.bench_file = text_field(value, "bench_file", "BaselineState");
  state.perf_artifact = text_field(value, "perf_artifact", "BaselineState");
  state.test_mode = text_field(value, "test_mode", "BaselineState");
  state.bench_mode = text_field(value, "bench_mode", "BaselineState");
  return state;
}

std::vector<std::string> baseline_gate_issues(const fs::path& workspace) {
  return text_list(call_baseline("baseline_gate_issues", Json::array({display_path(workspace)})),
                   "baseline_gate_issues");
}

BaselineArtifactsInspection inspect_baseline_artifacts(const fs::path& workspace) {
  return {call_baseline("inspect_baseline_artifacts", Json::array({display_path(workspace)}))};
}

Json raw_check_baseline(const fs::path& baseline_directory) {
  return call_baseline("check_baseline", Json::array({display_path(baseline_directory)}));
}

Json raw_check_round(const fs::path& round_directory, long long current_round, long long final_round,
                     const std::optional<OptimizeTarget>& optimize_target) {
  // The script receives four positional arguments: the round directory, both round numbers, and
  // the target text, or JSON null when no target is given.
  Json args = Json::array({display_path(round_directory), current_round, final_round});
  args.push_back(optimize_target ? Json(optimize_target_text(*optimize_target)) : Json());
  return call_round("check_round", std::move(args));
}

std::vector<fs::path> iter_completed_round_directories(const fs::path& workspace) {
  const auto names = text_list(
      call_round("iter_completed_round_directories", Json::array({display_path(workspace)})),
      "iter_completed_round_directories");
  // The paths keep the order in which the script listed the names.
  return {names.begin(), names.end()};
}

RoundState round_state_from_json(const Json& value) {
  require_object(value, "RoundState");
  return RoundState{text_field(value, "effective_metric_source", "RoundState")};
}

// Null maps to no path and text maps to a path. Anything else is a TypeError, so an empty answer
// stays distinct from a malformed one.
std::optional<fs::path> optional_path_from_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw TypeError("expected a path text or None");
  return fs::path(value.get<std::string>());
}

RoundState load_round_state(const fs::path& round_directory) {
  return round_state_from_json(call_round("load_round_state", Json::array({display_path(round_directory)})));
}

// The value is checked and its operator_path is read before the value is moved into raw.
RoundArtifactsInspection inspect_round_artifacts(const fs::path& round_directory) {
  Json value = call_round("inspect_round_artifacts", Json::array({display_path(round_directory)}));
  require_object(value, "RoundArtifactsInspection");
  const auto found = value.find("operator_path");
  RoundArtifactsInspection inspection;
  // An absent key counts as no path, the same as a JSON null.
  inspection.operator_path = found == value.end() ? std::nullopt : optional_path_from_json(*found);
  inspection.raw = std::move(value);
  return inspection;
}

std::optional<fs::path> resolve_round_perf_file(const fs::path& round_directory) {
  return optional_path_from_json(
      call_round("resolve_round_perf_file", Json::array({display_path(round_directory)})));
}

std::optional<fs::path> resolve_round_operator_file(const fs::path& round_directory) {
  return optional_path_from_json(
      call_round("resolve_round_operator_file", Json::array({display_path(round_directory)})));
}

std::vector<std::string> cleanup_dir_pt_files(const fs::path& directory) {
  return text_list(call_round("cleanup_dir_pt_files", Json::array({display_path(directory)})),
                   "cleanup_dir_pt_files");
}

bool ordinary_optimize_pt_cleanup_enabled() {
  // Takes no arguments. A non-boolean answer, including null, is refused rather than read as
  // false.
  const Json value = call_round("ordinary_optimize_pt_cleanup_enabled", Json::array());
  if (!value.is_boolean()) throw TypeError("ordinary_optimize_pt_cleanup_enabled must return a flag");
  return value.get<bool>();
}

}  // namespace opforge
