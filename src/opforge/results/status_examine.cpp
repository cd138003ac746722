// The status inspection of one or many workspaces. File-system facts are
// gathered first; the skill calls (perf parser, round script) of every
// workspace then go out in three batched round trips, so a batch root with
// thousands of rounds costs three host exchanges rather than thousands.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>

#include "opforge/core/enum_text.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/optimize/naming.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/results/batch_discovery.hpp"
#include "opforge/results/status.hpp"
#include "opforge/results/status_internal.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

// Each warning text is fixed, so add_warning's text-based dedupe collapses repeats from many
// rounds.
constexpr const char* kMissingBaselinePerfData = "missing baseline perf data";
constexpr const char* kMissingComparableRounds = "missing comparable round perf data";
constexpr const char* kLoggedBestDiffers = "overall summary best round differs from legacy current best marker";

// One parsed perf file, or the message of the failure that stopped it.
struct PerfValues {
  // Set only after every latency in the reply turned out numeric. On failure, a partly filled map
  // may remain but is never read.
  bool ok = false;
  LatencyMap values;
  std::string error;
};

// One round, filled in stages: directory, name and number by scan_workspace; perf_file,
// perf_failed and source by round trip 1; values by round trip 3.
struct RoundPlan {
  fs::path directory;
  std::string name;
  std::string number;  // decimal digits: a number of any size is a round
  std::optional<fs::path> perf_file;
  bool perf_failed = false;  // resolve_round_perf_file itself raised
  std::string perf_error;
  // Automatic is also the fallback for an unreadable round state or an unrecognised source text.
  RoundMetricSource source = RoundMetricSource::automatic;
  // Stays empty when no parse was requested, for example when the round's baseline view failed.
  std::optional<PerfValues> values;
};

// Reply callbacks hold references into a plan and its rounds, so the plans vector must not grow or
// move between CallBatch::add and run.
struct WorkspacePlan {
  OptimizeStatusWorkspace result;
  bool has_session = false;
  bool has_note = false;
  std::vector<RoundPlan> rounds;
  BaselinePerfSelection baseline;
  std::optional<std::string> note_warning;
  std::optional<std::string> verify_warning;
  LoggedBestDetails logged;
  std::optional<PerfValues> baseline_auto;             // step 2
  // Holds only the sources used by some round that has a perf file; the at() lookups rely on that.
  std::map<RoundMetricSource, PerfValues> baseline_by_source;  // kernel / total-op
};

fs::path perf_parser_script() { return skill_script_path("triton-npu-run-eval", "perf_artifacts"); }

// These replies mean the skill bundle itself is broken, not that one input file is bad.
bool is_bundle_failure(const Json& reply) {
  const std::string kind = reply.value("kind", "");
  const std::string message = reply.value("message", "");
  return kind == "SkillLoadError" || message.starts_with("Skill script does not exist:") ||
         kind == "AttributeError";
}

// A failed reply becomes the workspace warning it stands for, except that a
// broken skill bundle fails the whole command.
std::string failure_message(const Json& reply) {
  // raise_skill_error aborts the whole inspection, for every workspace, instead of producing a
  // per-workspace warning.
  if (is_bundle_failure(reply)) raise_skill_error(reply);
  return reply.value("message", std::string("skill call failed"));
}

PerfValues perf_values_from_reply(const Json& reply) {
  PerfValues result;
  if (!reply.value("ok", false)) {
    result.error = failure_message(reply);
    return result;
  }
  const Json& value = reply["value"];
  if (!value.is_object()) {
    result.error = "perf parser returned no id map";
    return result;
  }
  // One non-numeric latency rejects the whole map, not just that id.
  for (const auto& [id, latency] : value.items()) {
    if (!latency.is_number()) {
      result.error = fmt::format("perf parser returned a non-numeric latency for {}", id);
      return result;
    }
    result.values.emplace(id, latency.get<double>());
  }
  result.ok = true;
  return result;
}

// Runs the calls in up to two parallel batches (two hosts): parsing perf
// files is the bulk of the work and the machine has cores to spare for it.
std::vector<Json> run_batched(const std::vector<SkillCall>& calls) {
  // Below 400 calls, a single batch is sent. Otherwise the calls split in half, e.g. 1001 calls
  // become 500 on the worker and 501 here. Replies are joined first half first, so index i still
  // answers call i.
  constexpr std::size_t kParallelThreshold = 400;
  if (calls.size() < kParallelThreshold) return call_skill_batch(calls);
  const std::size_t half = calls.size() / 2;
  const std::vector<SkillCall> first(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<SkillCall> second(calls.begin() + static_cast<std::ptrdiff_t>(half), calls.end());
  std::vector<Json> first_replies;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      first_replies = call_skill_batch(first);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  std::vector<Json> second_replies;
  try {
    second_replies = call_skill_batch(second);
  } catch (...) {
    // Joins before rethrowing, because destroying a joinable std::thread terminates the program. A
    // worker failure is then not rethrown; this thread's exception propagates.
    worker.join();
    throw;
  }
  worker.join();
  // Replies are merged only when both halves succeeded.
  if (failure) std::rethrow_exception(failure);
  first_replies.insert(first_replies.end(), std::make_move_iterator(second_replies.begin()),
                       std::make_move_iterator(second_replies.end()));
  return first_replies;
}

// Collects calls with a callback per reply, then runs them all at once.
class CallBatch {
 public:
  // Each call and its handler share one index, which run uses to route each reply.
  void add(SkillCall call, std::function<void(const Json&)> on_reply) {
    calls_.push_back(std::move(call));
    handlers_.push_back(std::move(on_reply));
  }
  void run() {
    if (calls_.empty()) return;
    const std::vector<Json> replies = run_batched(calls_);
    // A count mismatch would pair replies with the wrong handlers, so it throws before any handler
    // runs.
    if (replies.size() != calls_.size()) throw RuntimeError("skill batch returned the wrong number of replies");
    for (std::size_t i = 0; i < replies.size(); ++i) handlers_[i](replies[i]);
    // Clearing lets the same batch carry the next round trip.
    calls_.clear();
    handlers_.clear();
  }

 private:
  std::vector<SkillCall> calls_;
  std::vector<std::function<void(const Json&)>> handlers_;
};

SkillCall perf_call(const std::string& function, Json args) {
  SkillCall call;
  // The parser script path is resolved again for each call.
  call.script = perf_parser_script();
  call.function = function;
  call.args = std::move(args);
  return call;
}

// Only the explicit views have a text: the automatic one is read through the
// perf parser's functions without a metric source.
constexpr EnumTexts<RoundMetricSource, 2> kExplicitMetricSources{
    "metric source", {{{RoundMetricSource::kernel, "kernel"}, {RoundMetricSource::total_op, "total-op"}}}};

// Any failed reply other than a broken bundle gives automatic, and so does an
// effective_metric_source that is neither "kernel" nor "total-op".
RoundMetricSource metric_source_of(const Json& reply) {
  if (!reply.value("ok", false)) {
    if (is_bundle_failure(reply)) raise_skill_error(reply);
    return RoundMetricSource::automatic;  // an unreadable round state compares on the automatic view
  }
  try {
    const std::string source = round_state_from_json(reply["value"]).effective_metric_source;
    return kExplicitMetricSources.find(source).value_or(RoundMetricSource::automatic);
  } catch (const Error&) {
    return RoundMetricSource::automatic;
  }
}

// On a read failure, the note warning is set and logged stays empty, so no logged best is
// reported.
void read_note(WorkspacePlan& plan, const fs::path& note) {
  std::string text;
  try {
    text = read_text_file(note);
  } catch (const Error& error) {
    plan.note_warning = fmt::format("cannot read opt-note.md: {}", error.what());
    return;
  }
  plan.logged = parse_logged_best_round_details(text);
}

// Works only on the file system, except that the verify state is read and judged right away rather
// than through a skill call. A workspace with no note, no round directories and no top-level perf
// file has no session and is skipped by every later step.
WorkspacePlan scan_workspace(const fs::path& workspace) {
  WorkspacePlan plan;
  plan.result.workspace = workspace;
  const LatestVerifyResult verify = inspect_latest_verify_result(workspace);
  plan.result.latest_verify_state = verify.path;
  plan.result.verified = verify.verified;
  plan.result.verified_geomean_speedup = verify.speedup;
  plan.verify_warning = verify.warning;

  const fs::path note = workspace / "opt-note.md";
  std::error_code error;
  // Anything by that name counts, a directory or FIFO too: reading it then
  // gives the workspace its warning.
  plan.has_note = fs::exists(note, error);
  for (const fs::path& directory : numbered_round_directories(workspace)) {
    RoundPlan round;
    round.directory = directory;
    round.name = directory.filename().string();
    round.number = *round_directory_digits(round.name);
    plan.rounds.push_back(std::move(round));
  }
  const std::vector<fs::path> top_level = top_level_perf_files(workspace);
  // A perf file inside baseline/ alone does not start a session here.
  plan.has_session = plan.has_note || !plan.rounds.empty() || !top_level.empty();
  if (!plan.has_session) return plan;

  plan.baseline = select_baseline_perf_file(workspace, top_level);
  if (plan.has_note) read_note(plan, note);
  return plan;
}

// Walks the gathered facts in the order the warnings must appear.
void finish_workspace(WorkspacePlan& plan) {
  OptimizeStatusWorkspace& result = plan.result;
  if (!plan.has_session) return;
  // An ambiguous baseline is reported first. It leaves baseline.file empty, so rounds later add
  // only the missing-baseline text.
  if (plan.baseline.warning) result.add_warning(*plan.baseline.warning);
  bool baseline_read = false;
  if (plan.baseline_auto) {
    if (plan.baseline_auto->ok) {
      baseline_read = true;
    } else {
      result.add_warning(plan.baseline_auto->error);
    }
  }
  if (plan.note_warning) result.add_warning(*plan.note_warning);
  if (plan.verify_warning) result.add_warning(*plan.verify_warning);
  // A best round named in the summary section takes precedence over the legacy "current best"
  // marker.
  result.logged_best = plan.logged.summary_best ? plan.logged.summary_best : plan.logged.legacy_best;
  if (plan.logged.summary_best && plan.logged.legacy_best && *plan.logged.summary_best != *plan.logged.legacy_best) {
    result.add_warning(kLoggedBestDiffers);
  }

  std::vector<OptimizeStatusRound> comparable;
  for (RoundPlan& round : plan.rounds) {
    if (round.perf_failed) {
      result.add_warning(round.perf_error);
      continue;
    }
    if (!round.perf_file) {
      result.add_warning(fmt::format("missing perf artifact for {}", round.name));
      continue;
    }
    const PerfValues* baseline = nullptr;
    // Repeated for every round but shown once, because add_warning drops duplicates.
    if (!plan.baseline.file) {
      result.add_warning(kMissingBaselinePerfData);
      continue;
    }
    // With a baseline file chosen, round trip 1 always filled baseline_auto, and round trip 2
    // added an entry for every explicit source of a round that has a perf file, so both lookups
    // find a value.
    baseline = round.source == RoundMetricSource::automatic ? &*plan.baseline_auto
                                                            : &plan.baseline_by_source.at(round.source);
    if (!baseline->ok) {
      result.add_warning(baseline->error);
      continue;
    }
    // Marks that some baseline view parsed, which decides the final warning below.
    baseline_read = true;
    // values is set whenever the baseline view was ok, so only a failed round parse adds a message
    // here.
    if (!round.values || !round.values->ok) {
      if (round.values) result.add_warning(round.values->error);
      continue;
    }
    std::vector<std::string> warnings;
    auto compared = compare_round_latencies(baseline->values, round.values->values, round.name, round.number,
                                            round.source, warnings);
    for (const auto& warning : warnings) result.add_warning(warning);
    if (compared) comparable.push_back(std::move(*compared));
  }

  result.comparable_rounds = comparable;
  // The computed best replaces the logged one; a mismatch only warns and still reports the
  // computed figures.
  if (const OptimizeStatusRound* best = choose_best_round(comparable)) {
    if (result.logged_best && *result.logged_best != best->round_name) {
      result.add_warning(fmt::format("numeric best round != logged best. computed speedup: {:.2f}x; logged speedup: {}",
                                     best->geomean_speedup, plan.logged.logged_speedup.value_or("missing")));
    }
    result.state = OptimizeStatusState::ok;
    result.best_round = best->round_name;
    result.avg_improvement = best->avg_improvement;
    result.geomean_speedup = best->geomean_speedup;
    return;
  }
  // With no baseline and no ambiguity, the missing-baseline warning is added, deduped with any
  // per-round copy. With a baseline read and rounds present but none comparable, the
  // comparable-rounds warning is added. An ambiguous baseline already has its own warning.
  if (!plan.baseline.file && !plan.baseline.failed) {
    result.add_warning(kMissingBaselinePerfData);
  } else if (baseline_read && !plan.rounds.empty()) {
    result.add_warning(kMissingComparableRounds);
  }
  result.state = OptimizeStatusState::warning;
}

}  // namespace

// Ids are compared pairwise in iteration order, so both maps must hold the same ids. Example:
// baseline 10 and round 8 give improvement 0.2 and speedup 1.25. The comparison `!(x > 0)` also
// rejects NaN. Round names are rebuilt from the digits, so "opt-round-7" is reported as "round-7".
std::optional<OptimizeStatusRound> compare_round_latencies(const LatencyMap& baseline, const LatencyMap& round,
                                                           const std::string& round_directory_name,
                                                           const std::string& round_number,
                                                           RoundMetricSource metric_source,
                                                           std::vector<std::string>& warnings) {
  const bool same_ids = baseline.size() == round.size() &&
                        std::equal(baseline.begin(), baseline.end(), round.begin(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_ids) {
    warnings.emplace_back("latency ids do not match for comparable perf data");
    return std::nullopt;
  }
  std::vector<double> improvements;
  std::vector<double> speedups;
  std::vector<double> latencies;
  for (const auto& [id, baseline_latency] : baseline) {
    const double round_latency = round.at(id);
    if (!(baseline_latency > 0)) {
      warnings.push_back(fmt::format("baseline latency must be > 0 for {}", id));
      continue;
    }
    if (!(round_latency > 0)) {
      warnings.push_back(fmt::format("round latency must be > 0 for {}:{}", round_directory_name, id));
      continue;
    }
    improvements.push_back((baseline_latency - round_latency) / baseline_latency);
    speedups.push_back(baseline_latency / round_latency);
    latencies.push_back(round_latency);
  }
  // When every id was skipped, the round is not comparable and only its warnings remain.
  if (speedups.empty()) return std::nullopt;
  OptimizeStatusRound result;
  result.round_name = fmt::format("round-{}", round_number);
  result.effective_metric_source = metric_source;
  result.avg_improvement = mean_value(improvements);
  result.geomean_speedup = geomean_value(speedups);
  result.mean_latency = mean_value(latencies);
  return result;
}

// A higher geomean speedup wins; equal speedups fall to the lower mean latency. An empty list
// gives nullptr.
const OptimizeStatusRound* choose_best_round(const std::vector<OptimizeStatusRound>& rounds) {
  const OptimizeStatusRound* best = nullptr;
  for (const auto& round : rounds) {
    // Strictly better only, so an equal round later in the list never wins.
    if (best == nullptr || round.geomean_speedup > best->geomean_speedup ||
        (round.geomean_speedup == best->geomean_speedup && round.mean_latency < best->mean_latency)) {
      best = &round;
    }
  }
  return best;
}

double mean_value(const std::vector<double>& values) {
  // An empty list gives 0 rather than dividing by zero.
  if (values.empty()) return 0;
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Computed as exp of the mean log, e.g. speedups 2 and 0.5 give exp((ln 2 + ln 0.5) / 2) = 1.
// Callers pass only positive values.
double geomean_value(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (const double value : values) sum += std::log(value);
  return std::exp(sum / static_cast<double>(values.size()));
}

// Scans every workspace first, checking for interrupts between them. Then it sends three batched
// round trips, each depending on the replies of the one before, and finally turns each plan into a
// result in input order.
std::vector<OptimizeStatusWorkspace> inspect_optimize_status_workspaces(const std::vector<fs::path>& workspaces) {
  std::vector<WorkspacePlan> plans;
  // Reserving matters less than never growing the vector after the batch callbacks capture
  // references into it.
  plans.reserve(workspaces.size());
  for (const auto& workspace : workspaces) {
    throw_if_interrupted();
    plans.push_back(scan_workspace(workspace));
  }

  // Round trip 1: the baseline file read once, and per round its perf file
  // and its state.
  CallBatch batch;
  for (WorkspacePlan& plan : plans) {
    if (!plan.has_session) continue;
    // The baseline is parsed once per workspace, on the automatic view, no matter how many rounds
    // use it.
    if (plan.baseline.file) {
      batch.add(perf_call("parse_perf_file", Json::array({display_path(*plan.baseline.file)})),
                [&plan](const Json& reply) { plan.baseline_auto = perf_values_from_reply(reply); });
    }
    for (RoundPlan& round : plan.rounds) {
      const Json args = Json::array({display_path(round.directory)});
      batch.add(round_script_call("resolve_round_perf_file", args), [&round](const Json& reply) {
        if (!reply.value("ok", false)) {
          round.perf_failed = true;
          round.perf_error = failure_message(reply);
          return;
        }
        // A reply that is ok but holds a value that cannot be read as a path is treated like a
        // failed call.
        try {
          round.perf_file = optional_path_from_json(reply["value"]);
        } catch (const Error& error) {
          round.perf_failed = true;
          round.perf_error = error.what();
        }
      });
      // Both round calls share one args value; only the function name differs.
      batch.add(round_script_call("load_round_state", args),
                [&round](const Json& reply) { round.source = metric_source_of(reply); });
    }
  }
  batch.run();

  // Round trip 2: the baseline under each explicit metric source in use.
  for (WorkspacePlan& plan : plans) {
    if (!plan.has_session || !plan.baseline.file) continue;
    // The set ensures each explicit source parses the baseline once per workspace.
    std::set<RoundMetricSource> sources;
    for (const RoundPlan& round : plan.rounds) {
      if (round.perf_file && round.source != RoundMetricSource::automatic) sources.insert(round.source);
    }
    for (const RoundMetricSource source : sources) {
      batch.add(perf_call("parse_perf_file_for_metric_source",
                          Json::array({display_path(*plan.baseline.file), kExplicitMetricSources.text(source)})),
                [&plan, source](const Json& reply) {
                  plan.baseline_by_source[source] = perf_values_from_reply(reply);
                });
    }
  }
  batch.run();

  // Round trip 3: every round's latencies. The ids are compared here rather
  // than by the parser, so any difference reads the same, at a cost linear in
  // the number of ids.
  for (WorkspacePlan& plan : plans) {
    if (!plan.has_session || !plan.baseline.file) continue;
    for (RoundPlan& round : plan.rounds) {
      if (!round.perf_file) continue;
      const bool automatic = round.source == RoundMetricSource::automatic;
      const PerfValues& baseline = automatic ? *plan.baseline_auto : plan.baseline_by_source.at(round.source);
      // No round parse is requested when its baseline view failed; finish_workspace reports the
      // baseline error instead.
      if (!baseline.ok) continue;
      const std::string perf_file = display_path(*round.perf_file);
      SkillCall call = automatic ? perf_call("parse_perf_file", Json::array({perf_file}))
                                 : perf_call("parse_perf_file_for_metric_source",
                                             Json::array({perf_file, kExplicitMetricSources.text(round.source)}));
      batch.add(std::move(call), [&round](const Json& reply) { round.values = perf_values_from_reply(reply); });
    }
  }
  batch.run();

  std::vector<OptimizeStatusWorkspace> results;
  results.reserve(plans.size());
  for (WorkspacePlan& plan : plans) {
    // Interruption is checked between workspaces; results already built are dropped when it
    // throws.
    throw_if_interrupted();
    finish_workspace(plan);
    results.push_back(std::move(plan.result));
  }
  return results;
}

OptimizeStatusWorkspace inspect_optimize_status_workspace(const fs::path& workspace) {
  return std::move(inspect_optimize_status_workspaces({workspace}).front());
}

std::vector<OptimizeStatusWorkspace> scan_optimize_status_workspaces(const fs::path& root) {
  // Every subdirectory, hidden ones included, is inspected as its own workspace.
  return inspect_optimize_status_workspaces(batch_subdirectories(root, /*include_hidden=*/true));
}

std::optional<std::vector<OptimizeStatusWorkspace>> inspect_optimize_status_input(const fs::path& root) {
  // A root with artifacts of its own is a single workspace; otherwise its subdirectories are
  // inspected. nullopt means the root has neither.
  if (workspace_has_optimize_artifacts(root)) return std::vector{inspect_optimize_status_workspace(root)};
  const std::vector<fs::path> workspaces = batch_subdirectories(root, /*include_hidden=*/true);
  if (workspaces.empty()) return std::nullopt;
  return inspect_optimize_status_workspaces(workspaces);
}

}  // namespace opforge
