/*
 * Builds the report-batch state of a batch root by reading what each workspace left behind.
 * collect_report_batch_state drives it: it loads optimize-batch-status.json into records keyed by
 * workspace directory name, lists the workspaces, examines their optimize status in the same
 * order, builds one entry per workspace from the status, the records and the log-check and pattern
 * files, then checks which input files exist and derives the summary counters from the finished
 * entries. Each reader turns read and parse failures into default values; only InterruptedError is
 * rethrown. write_report_batch_state serializes the collected state and writes it atomically.
 */
#include "opforge/results/report_state.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/results/batch_discovery.hpp"
#include "opforge/results/json_value_text.hpp"
#include "opforge/results/status.hpp"

namespace opforge {
namespace {

// Each pattern is tried at the root when it has no wildcard and under every workspace; its place
// here is its place in input_sources.
constexpr const char* kSourcePatterns[] = {
    "optimize-batch-status.json",          "opt-note.md",
    "opt-round-*/*_perf.txt",              "opt-round-*/round-state.json",
    "opt-verify/verify-*/verify-state.json", "log_check_result.json",
    "pattern_analysis.json"};

struct BatchStatusRecord {
  std::string status;
  std::string operator_file;
};

// optimize-batch-status.json by its loading rules: anything malformed gives
// no records, a malformed entry is dropped.
std::map<std::string, BatchStatusRecord> load_batch_status(const fs::path& root) {
  // Any Error while reading or parsing yields no records. The version must be the integer 1, so
  // 1.0 or "1" are rejected; entries lacking a text status or operator_file are dropped.
  std::map<std::string, BatchStatusRecord> records;
  Json data;
  try {
    data = parse_json(repair_utf8(read_text_file(root / "optimize-batch-status.json")));
  } catch (const Error&) {
    return records;
  }
  const Json& version = json_member(data, "version");
  const Json& workspaces = json_member(data, "workspaces");
  if (!version.is_number_integer() || version.get<long long>() != 1 || !workspaces.is_object()) return records;
  for (const auto& [key, value] : workspaces.items()) {
    const Json& status = json_member(value, "status");
    const Json& operator_file = json_member(value, "operator_file");
    if (!status.is_string() || !operator_file.is_string()) continue;
    records[key] = {status.get<std::string>(), operator_file.get<std::string>()};
  }
  return records;
}

// A JSON object from a workspace file, or absent when it is missing,
// unreadable, invalid or not an object.
std::optional<Json> read_json_object(const fs::path& path) {
  // Read and parse errors fall through to the same absent result as a valid non-object document.
  try {
    Json data = parse_json(repair_utf8(read_text_file(path)));
    if (data.is_object()) return data;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// NaN and infinities have no JSON form, so they become null like an absent value.
Json finite_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// The hyphenated text is what entries store; summary_of maps it back to the no_session counter
// key. The final return covers values outside the listed enumerators.
const char* optimize_state_text(OptimizeStatusState state) {
  switch (state) {
    case OptimizeStatusState::ok: return "ok";
    case OptimizeStatusState::warning: return "warning";
    case OptimizeStatusState::no_session: return "no-session";
  }
  return "no-session";
}

// A listing error stops the scan and returns the count so far, 0 for an unreadable workspace. It
// counts directories only, independent of how many rounds were comparable.
std::size_t round_directory_count(const fs::path& workspace) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("opt-round-") && it->is_directory(error)) ++count;
  }
  return count;
}

// The status stays "skipped" without a readable object, and also when "overall" is neither exactly
// "PASS" nor "FAIL", unless a listed check failed. Items without a text id are dropped and cannot
// fail the verdict. Detail is kept only for failed checks. Example: overall "PASS" with one check
// whose result is "error" gives "failed".
Json check_state(const fs::path& workspace) {
  Json check = {{"status", "skipped"}, {"checks", Json::array()}};
  const std::optional<Json> data = read_json_object(workspace / "log_check_result.json");
  if (!data) return check;
  const Json& overall = json_member(*data, "overall");
  if (overall == "PASS") check["status"] = "passed";
  if (overall == "FAIL") check["status"] = "failed";
  const Json& checks = json_member(*data, "checks");
  bool any_fail = false;
  for (const Json& item : checks.is_array() ? checks : Json::array()) {
    const Json& id = json_member(item, "id");
    if (!id.is_string()) continue;
    const Json& name = json_member(item, "name");
    const bool passed = json_member(item, "result") == "pass";
    any_fail = any_fail || !passed;
    const Json& detail = json_member(item, "detail");
    check["checks"].push_back({{"id", id},
                               {"name", name.is_string() ? name : Json("")},
                               {"result", passed ? "pass" : "fail"},
                               {"detail", passed ? Json(nullptr) : Json(json_value_text(detail))}});
  }
  // A verdict its own checks contradict is no pass.
  if (any_fail) check["status"] = "failed";
  return check;
}

// Each item goes through round_number_from_json and unparsable ones are dropped, so [1, "2", 2.7,
// true] gives [1, 2, 2].
Json rounds_of(const Json& rounds) {
  Json numbers = Json::array();
  if (!rounds.is_array()) return numbers;
  for (const Json& item : rounds) {
    if (const auto number = round_number_from_json(item)) numbers.push_back(*number);
  }
  return numbers;
}

// All three lists are always present. Items without a text name are dropped; evidence other than
// exactly "explicit" is recorded as "inferred", and a non-text "from" as empty text.
Json pattern_state(const fs::path& workspace) {
  Json pattern = {{"given", Json::array()}, {"new", Json::array()}, {"extended", Json::array()}};
  const std::optional<Json> data = read_json_object(workspace / "pattern_analysis.json");
  if (!data) return pattern;
  const Json& summary = json_member(*data, "summary");
  for (const char* key : {"given", "new", "extended"}) {
    const Json& items = json_member(summary, key);
    if (!items.is_array()) continue;
    for (const Json& item : items) {
      const Json& name = json_member(item, "name");
      if (!name.is_string()) continue;
      Json entry = {{"name", name}, {"rounds", rounds_of(json_member(item, "rounds"))}};
      if (std::string_view(key) == "given") {
        entry["evidence"] = json_member(item, "evidence") == "explicit" ? "explicit" : "inferred";
      } else if (std::string_view(key) == "extended") {
        const Json& from = json_member(item, "from");
        entry["from"] = from.is_string() ? from : Json("");
      }
      pattern[key].push_back(std::move(entry));
    }
  }
  return pattern;
}

// Only a record status of "completed" or "skipped" is copied; any other status or no record gives
// "incomplete". Verify is "skipped" without a verify state, else passed or failed by the verified
// flag. operator_file is null when the batch status has no record for this directory name.
Json workspace_entry(const fs::path& workspace, const OptimizeStatusWorkspace& status,
                     const std::map<std::string, BatchStatusRecord>& records) {
  const std::string name = workspace.filename().string();
  const auto record = records.find(name);
  std::string process = "incomplete";
  if (record != records.end() && (record->second.status == "completed" || record->second.status == "skipped")) {
    process = record->second.status;
  }
  Json round_speedups = Json::array();
  for (const OptimizeStatusRound& round : status.comparable_rounds) {
    round_speedups.push_back({{"round", round.round_name}, {"geomean_speedup", finite_or_null(round.geomean_speedup)}});
  }
  const char* verify = !status.latest_verify_state ? "skipped" : (status.verified ? "passed" : "failed");
  return {
      {"workspace", name},
      {"operator_file", record != records.end() ? Json(record->second.operator_file) : Json(nullptr)},
      {"status", process},
      {"optimize",
       {{"status", optimize_state_text(status.state)},
        {"round_count", round_directory_count(workspace)},
        {"best_round", status.best_round ? Json(*status.best_round) : Json(nullptr)},
        {"best_geomean_speedup", finite_or_null(status.geomean_speedup)}}},
      {"verify", {{"status", verify}, {"geomean_speedup", finite_or_null(status.verified_geomean_speedup)}}},
      {"check", check_state(workspace)},
      {"pattern", pattern_state(workspace)},
      {"round_speedups", std::move(round_speedups)},
  };
}

// The status of every workspace; one that cannot be examined counts as
// having no session.
std::vector<OptimizeStatusWorkspace> examine_workspaces(const std::vector<fs::path>& workspaces) {
  // When the batched inspection throws anything but InterruptedError, each workspace is retried
  // alone, so one failing workspace gets a default result (no session, no verify state) without
  // costing the others theirs. Results keep input order, which collect_report_batch_state relies
  // on when pairing them by index.
  try {
    return inspect_optimize_status_workspaces(workspaces);
  } catch (const InterruptedError&) {
    throw;
  } catch (const std::exception&) {
  }
  std::vector<OptimizeStatusWorkspace> results;
  for (const fs::path& workspace : workspaces) {
    try {
      results.push_back(inspect_optimize_status_workspace(workspace));
    } catch (const InterruptedError&) {
      throw;
    } catch (const std::exception&) {
      OptimizeStatusWorkspace none;
      none.workspace = workspace;
      results.push_back(std::move(none));
    }
  }
  return results;
}

// Whether any path below `directory` matches the remaining pattern parts.
bool matches_below(const fs::path& directory, const std::vector<std::string>& parts, std::size_t index) {
  const std::string& part = parts[index];
  const bool last = index + 1 == parts.size();
  if (part.find_first_of("*?[") == std::string::npos) {
    std::error_code error;
    const fs::path next = directory / part;
    if (last) return fs::exists(fs::symlink_status(next, error));
    return fs::is_directory(next, error) && matches_below(next, parts, index + 1);
  }
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A glob's wildcard never matches a leading dot.
    if (name.starts_with('.') || ::fnmatch(part.c_str(), name.c_str(), 0) != 0) continue;
    if (last) return true;
    std::error_code kind_error;
    if (it->is_directory(kind_error) && matches_below(it->path(), parts, index + 1)) return true;
  }
  return false;
}

// Only patterns without wildcards are checked at the root itself; wildcard patterns are searched
// only under the workspaces. The pattern is split into path components for matches_below.
bool source_present(const fs::path& root, const std::vector<fs::path>& workspaces, const std::string& pattern) {
  std::error_code error;
  if (pattern.find_first_of("*?[") == std::string::npos && fs::exists(fs::symlink_status(root / pattern, error))) {
    return true;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(pattern)) parts.push_back(part.string());
  for (const fs::path& workspace : workspaces) {
    if (matches_below(workspace, parts, 0)) return true;
  }
  return false;
}

// Precondition: entries are built by workspace_entry, so every status field read here is text;
// get<std::string> would throw otherwise. The counters are prefilled so every key appears even at
// 0, and an unexpected value is counted in the named fallback counter.
Json summary_of(const Json& entries) {
  std::map<std::string, int> process{{"completed", 0}, {"incomplete", 0}, {"skipped", 0}};
  std::map<std::string, int> health{{"ok", 0}, {"warning", 0}, {"no_session", 0}};
  std::map<std::string, int> verify{{"passed", 0}, {"failed", 0}, {"skipped", 0}};
  std::map<std::string, int> check{{"passed", 0}, {"failed", 0}, {"skipped", 0}};
  const auto count = [](std::map<std::string, int>& counters, const std::string& value, const char* otherwise) {
    ++counters[counters.count(value) != 0 ? value : otherwise];
  };
  for (const Json& entry : entries) {
    count(process, entry["status"].get<std::string>(), "incomplete");
    const std::string state = entry["optimize"]["status"].get<std::string>();
    count(health, state == "no-session" ? "no_session" : state, "no_session");
    count(verify, entry["verify"]["status"].get<std::string>(), "skipped");
    count(check, entry["check"]["status"].get<std::string>(), "skipped");
  }
  const auto object = [](const std::map<std::string, int>& counters) {
    Json value = Json::object();
    for (const auto& [key, number] : counters) value[key] = number;
    return value;
  };
  return {{"total_workspaces", entries.size()},
          {"optimize", {{"process", object(process)}, {"health", object(health)}}},
          {"verify", object(verify)},
          {"check", object(check)}};
}

}  // namespace

// Flooring to whole seconds keeps the microseconds in [0, 999999] before the epoch too: 1.5 s
// before it gives -2 s and 500000 µs.
std::string iso_timestamp_microseconds(SystemTime time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  const long long micros = since_epoch.count() - static_cast<long long>(seconds) * 1000000;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
}

std::optional<std::int64_t> round_number_from_json(const Json& value) {
  // Unsigned first: the parser keeps large positive integers unsigned, and
  // they count as integers too.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Booleans are tested by none of the branches and fall through to absent.
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // [-2^63, 2^63): the doubles a 64-bit integer holds.
    if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  // Text is stripped and a leading '+' dropped because from_chars rejects it; unlike reals, "7.5"
  // is not truncated but gives absent, since the parse must consume the whole text.
  if (value.is_string()) {
    std::string_view text = strip_text(value.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// Passing `now` fixes generated_at in place of the clock.
Json collect_report_batch_state(const fs::path& root_path, std::optional<SystemTime> now) {
  const fs::path root = absolute_path(root_path);
  const SystemTime collected_at = now.value_or(std::chrono::system_clock::now());
  const std::map<std::string, BatchStatusRecord> records = load_batch_status(root);
  const std::vector<fs::path> workspaces = batch_subdirectories(root, false);
  const std::vector<OptimizeStatusWorkspace> statuses = examine_workspaces(workspaces);

  Json entries = Json::array();
  // statuses[i] belongs to workspaces[i] because examine_workspaces keeps input order.
  for (std::size_t i = 0; i < workspaces.size(); ++i) entries.push_back(workspace_entry(workspaces[i], statuses[i], records));
  Json sources = Json::array();
  for (const char* pattern : kSourcePatterns) {
    sources.push_back({{"file", pattern}, {"status", source_present(root, workspaces, pattern) ? "present" : "missing"}});
  }
  // Elements of a braced list are evaluated in order, so summary_of reads the entries before they
  // are moved into "workspaces".
  return {
      {"schema_version", 1},
      {"generated_at", iso_timestamp_microseconds(collected_at)},
      {"batch_root", display_path(root)},
      {"collector", {{"name", "report-batch"}, {"input_sources", std::move(sources)}}},
      {"summary", summary_of(entries)},
      {"workspaces", std::move(entries)},
  };
}

// The default output lies under the absolute root, the directory the state describes.
fs::path write_report_batch_state(const fs::path& root, const std::optional<fs::path>& output) {
  const fs::path path = output.value_or(absolute_path(root) / kReportBatchStateFile);
  write_file_atomically(path, dumps_state_file(collect_report_batch_state(root), true));
  return path;
}

}  // namespace opforge
