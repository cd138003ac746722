/*
 * Chooses which files of an optimize workspace to upload. Each collect_ step offers candidate
 * paths to one Collector. The Collector resolves each candidate and drops any that resolve outside
 * the workspace or are not regular files. It records excluded ones with a reason, de-duplicates by
 * member name, and stores size, device and inode for the check made at packing. The steps run in a
 * fixed order (top level, baseline, rounds, logs), which becomes the order of included_files. The
 * operator and perf files of all rounds are asked of a skill script in one batch before any round
 * is walked.
 */
#include "opforge/upload/upload_collection.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/upload/upload_identity.hpp"

namespace opforge {
namespace {

// A file is excluded when any component of its relative path has one of these names, or any
// component starts with "PROF_".
constexpr std::array<std::string_view, 6> kExcludedDirectories = {
    "ir", "__pycache__", "ASCEND_PROFILER_OUTPUT", "mindstudio_profiler_output", "extra-info", "opt-verify"};
// Matched as suffixes of the file name rather than through extension(), so the two-part ".tar.gz"
// is recognised.
constexpr std::array<std::string_view, 5> kExcludedExtensions = {".pt", ".tar", ".tgz", ".zip", ".tar.gz"};
// Notes looked for by name in every round directory.
constexpr std::array<std::string_view, 5> kRoundNotes = {"attempts.md", "summary.md", "round-state.json",
                                                         "perf-analysis.md", "compiler-analysis.md"};

// These helpers use the error_code overloads, so a missing or unreadable path counts as false
// instead of throwing.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// True only for a relative path that stays below its base. "a/b" passes, while "../a", ".", "" and
// absolute paths fail. lexically_relative gives "." for the workspace itself and a leading ".."
// for anything outside it.
bool lexically_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  const auto first = *relative.begin();
  return first != ".." && first != ".";
}

std::string member_text(const fs::path& relative) { return relative.generic_string(); }

// Sorted entries of one directory that pass `keep`.
template <typename Keep>
std::vector<fs::path> sorted_children(const fs::path& directory, Keep keep) {
  std::vector<fs::path> found;
  std::error_code error;
  // The walk stops at the first error and keeps what it found so far, so an unreadable directory
  // gives an empty list.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (keep(it->path())) found.push_back(it->path());
  }
  // Sorting makes collection order, and so archive order, independent of the order the directory
  // is listed in.
  std::sort(found.begin(), found.end());
  return found;
}

bool has_py_suffix(const fs::path& path) { return path.extension() == ".py"; }

class Collector {
 public:
  // Two forms of the workspace are kept: the lexical one names members and the resolved one
  // decides containment. resolved_workspace_ is built from workspace_, which works because
  // workspace_ is declared first.
  explicit Collector(const fs::path& workspace)
      : workspace_(workspace_directory(workspace)), resolved_workspace_(workspace_directory(resolved_path(workspace_))) {
    collected_.workspace = workspace_;
  }

  void consider(const fs::path& candidate, bool show_output_log = false) {
    const fs::path lexical = absolute_path(candidate);
    const fs::path resolved = resolved_path(lexical);
    // Containment is judged on the fully resolved path, so a link inside the workspace that points
    // outside it is dropped.
    const fs::path inside = resolved.lexically_relative(resolved_workspace_);
    if (!lexically_inside(inside) || !is_regular(resolved)) return;
    // The name as the workspace spells it; a path that only reaches the
    // workspace through a link is named by where it resolves instead.
    fs::path relative = lexical.lexically_relative(workspace_);
    if (!lexically_inside(relative)) relative = inside;
    const std::string member = member_text(relative);
    // Exclusions are recorded before the duplicate check, so the same excluded path offered twice
    // appears twice in excluded_entries.
    if (auto reason = upload_exclusion_reason(relative)) {
      collected_.excluded_entries.push_back({member, std::move(*reason)});
      return;
    }
    // The first candidate with a given member name wins, and later steps offering the same name
    // add nothing.
    if (!seen_.insert(member).second) return;
    struct stat status {};
    // stat follows links. If it fails, size, device and inode are recorded as 0.
    const bool known = ::stat(resolved.c_str(), &status) == 0;
    // The unresolved path is kept as the source to read from. Its device and inode are what
    // packing later compares against.
    collected_.included_files.push_back({.member = member,
                                         .source = lexical,
                                         .size = known ? static_cast<std::uintmax_t>(status.st_size) : 0,
                                         .show_output_log = show_output_log,
                                         .device = known ? static_cast<std::uint64_t>(status.st_dev) : 0,
                                         .inode = known ? static_cast<std::uint64_t>(status.st_ino) : 0});
  }

  // Rvalue-qualified: the result is moved out, so the collector is used up after finish().
  CollectedUpload finish() && { return std::move(collected_); }
  [[nodiscard]] const fs::path& workspace() const { return workspace_; }

 private:
  fs::path workspace_;
  fs::path resolved_workspace_;
  CollectedUpload collected_;
  std::set<std::string> seen_;
};

void collect_top_level(Collector& collector, const fs::path& workspace) {
  // Only regular .py files directly in the workspace, then the two note files when present.
  for (const auto& path : sorted_children(workspace, [](const fs::path& p) { return has_py_suffix(p) && is_regular(p); })) {
    collector.consider(path);
  }
  for (const char* name : {"opt-note.md", "learned_lessons.md"}) {
    if (is_regular(workspace / name)) collector.consider(workspace / name);
  }
}

// A path field of the baseline state: against baseline/ first, then against
// the workspace; an absolute value stays as it is.
void collect_baseline(Collector& collector, const fs::path& workspace) {
  const fs::path baseline = workspace / "baseline";
  const fs::path state_path = baseline / "state.json";
  if (!present(state_path)) return;
  collector.consider(state_path);
  Json state;
  // An unreadable or malformed state.json is still uploaded but contributes no further paths.
  try {
    state = parse_json(read_text_file(state_path));
  } catch (const Error&) {
    return;
  }
  if (!state.is_object()) return;
  for (const char* field : {"baseline_operator", "perf_artifact"}) {
    const auto found = state.find(field);
    // Missing, non-string or empty fields are skipped. Example: perf_artifact "perf/run.csv" is
    // tried as baseline/perf/run.csv, then as workspace/perf/run.csv.
    if (found == state.end() || !found->is_string() || found->get<std::string>().empty()) continue;
    const fs::path value(found->get<std::string>());
    fs::path resolved = baseline / value;
    if (!present(resolved)) resolved = workspace / value;
    if (present(resolved)) collector.consider(resolved);
  }
}

// A reply without "ok" true is passed to raise_skill_error. Otherwise its "value" is turned into
// an optional path.
std::optional<fs::path> reply_path(const Json& reply) {
  if (!reply.value("ok", false)) raise_skill_error(reply);
  return optional_path_from_json(reply["value"]);
}

void collect_rounds(Collector& collector, const fs::path& workspace) {
  const auto rounds = sorted_children(workspace, [](const fs::path& p) {
    return p.filename().string().starts_with(kRoundDirectoryPrefix) && is_dir(p);
  });
  // Two script answers per round, fetched in one round trip.
  std::vector<SkillCall> calls;
  // Calls are pushed in pairs, operator first and perf second, so round i's answers are replies[2
  // * i] and replies[2 * i + 1].
  for (const auto& round : rounds) {
    const Json args = Json::array({display_path(round)});
    calls.push_back(round_script_call("resolve_round_operator_file", args));
    calls.push_back(round_script_call("resolve_round_perf_file", args));
  }
  // No batch is sent when there are no rounds.
  const std::vector<Json> replies = calls.empty() ? std::vector<Json>{} : call_skill_batch(calls);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    throw_if_interrupted();
    const fs::path& round = rounds[i];
    std::vector<fs::path> listed;
    // add remembers each offered path in absolute form, so the .py sweep below skips files already
    // offered, such as the operator file.
    const auto add = [&](const fs::path& path) {
      if (!present(path)) return;
      listed.push_back(absolute_path(path));
      collector.consider(path);
    };
    // Order within a round: operator file, then the notes, the perf file, and finally the
    // remaining .py files in sorted order.
    if (const auto operator_file = reply_path(replies[2 * i])) add(round / *operator_file);
    for (const auto name : kRoundNotes) add(round / std::string(name));
    if (const auto perf_file = reply_path(replies[2 * i + 1])) add(round / *perf_file);
    for (const auto& path : sorted_children(round, [](const fs::path& p) { return has_py_suffix(p); })) {
      if (std::find(listed.begin(), listed.end(), absolute_path(path)) == listed.end()) add(path);
    }
  }
}

// Every show-output log below opforge-logs/; directory links are not entered.
void collect_logs(Collector& collector, const fs::path& workspace) {
  const fs::path logs = workspace / "opforge-logs";
  if (!is_dir(logs)) return;
  std::vector<fs::path> found;
  std::error_code error;
  // Subdirectories that deny permission are skipped. Any other error ends the walk with what was
  // found so far.
  for (fs::recursive_directory_iterator it(logs, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Matches names such as "show-output.log" or "show-output-2.log" at any depth. The length test
    // needs the prefix and suffix not to overlap.
    if (name.starts_with("show-output") && name.ends_with(".log") && name.size() >= 15) {
      found.push_back(it->path());
    }
  }
  // Sorting whole paths gives a fixed log order whatever the walk order was.
  std::sort(found.begin(), found.end());
  for (const auto& path : found) collector.consider(path, /*show_output_log=*/true);
}

// A workspace is recognised by a baseline/ directory or at least one round directory.
bool looks_like_optimize_workspace(const fs::path& workspace) {
  if (is_dir(workspace / "baseline")) return true;
  return !sorted_children(workspace, [](const fs::path& p) {
            return p.filename().string().starts_with(kRoundDirectoryPrefix) && is_dir(p);
          }).empty();
}

}  // namespace

// The sum of sizes recorded at collection, where a file whose stat failed counts as 0.
std::uintmax_t CollectedUpload::total_bytes() const {
  std::uintmax_t total = 0;
  for (const auto& file : included_files) total += file.size;
  return total;
}

std::optional<std::string> upload_exclusion_reason(const fs::path& relative) {
  // Every component is checked, including the file name itself, so a file named "ir" is excluded
  // too.
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (text.starts_with("PROF_") ||
        std::find(kExcludedDirectories.begin(), kExcludedDirectories.end(), text) != kExcludedDirectories.end()) {
      return "under excluded directory";
    }
  }
  const std::string name = relative.filename().string();
  for (const auto extension : kExcludedExtensions) {
    if (name.ends_with(extension)) return "excluded file extension";
  }
  // "agent-sessions.jsonl" is tested as a suffix of the whole generic path, not as an exact file
  // name.
  if (relative.generic_string().ends_with("agent-sessions.jsonl") ||
      (name.starts_with("agent-session-") && name.ends_with(".json"))) {
    return "excluded file type";
  }
  return std::nullopt;
}

CollectedUpload collect_workspace_upload_files(const fs::path& workspace) {
  // Normalized before the checks, so "ws/" and "ws" behave alike.
  const fs::path root = workspace_directory(workspace);
  if (!present(root)) throw ValueError(fmt::format("Workspace path does not exist: {}", display_path(root)));
  if (!is_dir(root)) throw ValueError(fmt::format("Workspace path is not a directory: {}", display_path(root)));
  if (!looks_like_optimize_workspace(root)) {
    throw ValueError(fmt::format("Directory does not look like an optimize workspace: {}", display_path(root)));
  }
  Collector collector(root);
  collect_top_level(collector, root);
  collect_baseline(collector, root);
  collect_rounds(collector, root);
  collect_logs(collector, root);
  CollectedUpload collected = std::move(collector).finish();
  // operator_file is looked up on its own and is not added to included_files here.
  collected.operator_file = find_optimize_operator_file(root);
  return collected;
}

}  // namespace opforge
