// The phases of one verification and the state file they leave.
#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/errors.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/eval/perf_comparison.hpp"
#include "opforge/eval/result_comparison.hpp"
#include "opforge/optimize/contract_records.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/results/verify.hpp"

namespace opforge {
namespace {

// Outcome of one step: its return code and, for test and bench, the artifact it produced. passed()
// treats only code 0 as success.
struct StepRecord {
  int return_code = 0;
  std::optional<fs::path> artifact;
  [[nodiscard]] bool passed() const { return return_code == 0; }
};

std::string log_text(const AgentResult& result) { return result.stdout_text + result.stderr_text; }

// Text form of the optimize-status state for the state file. A value outside the enum is written
// as "warning".
std::string state_text_of(OptimizeStatusState state) {
  switch (state) {
    case OptimizeStatusState::ok:
      return "ok";
    case OptimizeStatusState::warning:
      return "warning";
    case OptimizeStatusState::no_session:
      return "no-session";
  }
  return "warning";
}

// Absent figures are written as JSON null rather than omitted, so the key is present either way.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Runs one verification and accumulates the step records, speedup figures and per-pair samples
// that write_state serialises. It holds references to the target, options and error sink, so it
// must not outlive them; run_verify builds and runs it in one expression. return_code_ is
// overwritten by each step and ends as the code run() reports.
class Verification {
 public:
  // Test and bench modes given in the options override the target's, and the metric source is
  // narrowed by mapped_metric_source.
  Verification(const VerifyTarget& target, const VerifyOptions& options, OutputSink& err)
      : target_(target), options_(options), err_(err),
        test_mode_(options.test_mode.value_or(target.test_mode)),
        bench_mode_(options.bench_mode.value_or(target.bench_mode)),
        metric_source_(mapped_metric_source(target.effective_metric_source)) {}

  VerifyResult run() {
    VerifyResult result;
    result.verify_dir = target_.verify_dir;
    result.state_path = target_.verify_dir / "verify-state.json";
    // A failing test phase stops the run. The state file is still written, with null bench
    // entries, and the benchmark never runs.
    if (options_.phase == "all" || options_.phase == "test") {
      return_code_ = run_test_phase();
      if (return_code_ != 0) {
        write_state(result.state_path);
        result.return_code = return_code_;
        return result;
      }
    }
    // With phase "test" the bench is skipped and the test code stands. With phase "bench" no test
    // record exists and the test entry is null.
    if (options_.phase == "all" || options_.phase == "bench") run_bench_phase();
    write_state(result.state_path);
    // Cleanup happens only on this path, after the state is written, and not after a failed test.
    cleanup_dir_pt_files(target_.verify_dir);
    result.return_code = return_code_;
    // Interval figures are reported only for repeated pairs. pairs counts the samples that
    // produced a speedup, which can be fewer than repeats.
    if (options_.repeats > 1) {
      result.geomean_speedup = speedup_.geomean_speedup;
      result.interval = interval_;
      result.pairs = static_cast<int>(samples_.size());
    }
    return result;
  }

 private:
  [[nodiscard]] bool remote() const { return options_.remote.has_value(); }
  // Paths in the state file are made relative to the workspace, so the file does not depend on
  // where the workspace lives.
  [[nodiscard]] std::string relative(const fs::path& path) const {
    return display_path(path.lexically_relative(target_.workspace));
  }
  [[nodiscard]] Json relative_or_null(const std::optional<fs::path>& path) const {
    return path ? Json(relative(*path)) : Json(nullptr);
  }

  // Remote runs stream output to err_ only when verbose; local runs take just the harness,
  // operator and mode.
  TestRun test_operator(const fs::path& operator_file) const {
    const TestMode mode = parse_test_mode(test_mode_);
    if (remote()) {
      return run_remote_test(target_.test_file, operator_file, mode, *options_.remote, options_.remote_workdir,
                             options_.keep_remote_workdir, options_.verbose,
                             options_.verbose ? &err_ : nullptr);
    }
    return run_local_test(target_.test_file, operator_file, mode);
  }

  BenchRun bench_operator(const fs::path& operator_file, const std::optional<fs::path>& output) const {
    if (remote()) {
      return run_remote_bench(target_.bench_file, operator_file, bench_mode_, *options_.remote,
                              options_.remote_workdir, std::nullopt, options_.keep_remote_workdir,
                              options_.verbose, options_.verbose ? &err_ : nullptr, output);
    }
    return run_local_bench(target_.bench_file, operator_file, bench_mode_, std::nullopt, false, output);
  }

  // A differential harness only archives what the operator computes, so the
  // copied baseline runs too and the two archives are compared; otherwise a
  // wrong kernel would pass.
  int run_test_phase() {
    // The test always runs first on the copied best operator. Its archived result is kept for the
    // state file even when the comparison later fails.
    const TestRun best = test_operator(target_.copied_operator);
    std::string log = log_text(best.result);
    test_.emplace();
    test_->artifact = best.archived_result;
    test_->return_code = best.result.return_code;
    // Comparison happens only after the best test passes and only in differential mode. Its code
    // replaces the test's, so a mismatch fails the phase.
    if (test_->passed() && test_mode_ == test_mode_text(TestMode::differential)) {
      test_->return_code = compare_with_baseline(best, log);
    }
    // The log is written whether or not the phase passed, including any baseline and comparison
    // sections.
    write_file_atomically(target_.verify_dir / "test.log", log);
    return test_->return_code;
  }

  int compare_with_baseline(const TestRun& best, std::string& log) const {
    log += "\n== baseline operator ==\n";
    const TestRun baseline = test_operator(target_.baseline_operator);
    log += log_text(baseline.result);
    log += "\n== result comparison ==\n";
    // A baseline that did not succeed fails the phase. A return code of 0 is turned into 1 so the
    // failure is not lost.
    if (!baseline.result.succeeded()) {
      log += fmt::format("baseline test exited with return code {}\n", baseline.result.return_code);
      return baseline.result.return_code == 0 ? 1 : baseline.result.return_code;
    }
    // If both archives are missing, the message names "best", the one checked first.
    if (!best.archived_result || !baseline.archived_result) {
      log += fmt::format("missing archived result of the {} operator\n", best.archived_result ? "baseline" : "best");
      return 1;
    }
    if (remote()) {
      const int code = compare_remote_result_files(*baseline.archived_result, *best.archived_result,
                                                   *options_.remote, options_.remote_workdir);
      log += fmt::format("compare-result exited with return code {}\n", code);
      return code;
    }
    // Locally, the comparison output is captured in string sinks and appended to the test log
    // instead of being printed.
    StringSink out;
    StringSink errors;
    const int code = compare_result_files(*baseline.archived_result, *best.archived_result, out, errors);
    log += out.text() + errors.text() + fmt::format("compare-result exited with return code {}\n", code);
    return code;
  }

  // Perf files: the first pair writes `<stem>_perf.txt`, later pairs
  // `<stem>_perf-<n>.txt`, so every measurement stays in the directory.
  static std::optional<fs::path> perf_output(const fs::path& operator_file, int pair) {
    // Pair 1 passes no path, so the harness uses its default file. Pair 3 of dir/op.py writes
    // dir/op_perf-3.txt.
    if (pair == 1) return std::nullopt;
    return operator_file.parent_path() / fmt::format("{}_perf-{}.txt", operator_file.stem().string(), pair);
  }

  // One run of one side; false when the sequence must stop here.
  bool bench_once(const fs::path& operator_file, int pair, std::optional<StepRecord>& record, std::string& log,
                  std::vector<fs::path>& perf_files, const char* side) {
    // Checked before every run, so an interrupt ends the sequence between runs by throwing.
    throw_if_interrupted();
    const BenchRun run = bench_operator(operator_file, perf_output(operator_file, pair));
    if (options_.repeats > 1) log += fmt::format("== pair {} ==\n", pair);
    log += log_text(run.result);
    // The record keeps the first pair's artifact, which the perf comparison and the single-pair
    // speedup use. Its return code tracks the latest run.
    if (!record) record = StepRecord{run.result.return_code, run.perf_file};
    record->return_code = run.result.return_code;
    return_code_ = run.result.return_code;
    if (run.result.return_code != 0) return false;
    // A run that exits 0 without a perf file is treated as failed with code 1. It is reported on
    // err_ with the default perf file path.
    if (!run.perf_file) {
      err_.write(fmt::format("Rerun {} benchmark returned 0 without a perf artifact: {}\n", side,
                             display_path(operator_file.parent_path() / (operator_file.stem().string() + "_perf.txt"))));
      return_code_ = 1;
      return false;
    }
    perf_files.push_back(*run.perf_file);
    return true;
  }

  // Runs baseline then best for each pair and stops at the first failing run, so a pair's best run
  // never starts after its baseline failed. Each log is rewritten after every run, so a partial
  // sequence still leaves its logs.
  void run_bench_phase() {
    std::string baseline_log;
    std::string best_log;
    std::vector<fs::path> baseline_perfs;
    std::vector<fs::path> best_perfs;
    bool complete = true;
    for (int pair = 1; pair <= options_.repeats && complete; ++pair) {
      complete = bench_once(target_.baseline_operator, pair, baseline_bench_, baseline_log, baseline_perfs, "baseline");
      write_file_atomically(target_.verify_dir / "rerun-baseline-bench.log", baseline_log);
      if (!complete) break;
      complete = bench_once(target_.copied_operator, pair, best_bench_, best_log, best_perfs, "best");
      write_file_atomically(target_.verify_dir / "rerun-best-bench.log", best_log);
    }
    // The perf comparison looks at the first pair only, and its code becomes the run's return
    // code. When the sequence broke off, return_code_ keeps the failing run's code.
    if (complete) {
      StringSink out;
      StringSink errors;
      const int code = compare_perf_files(baseline_perfs.front(), best_perfs.front(), false, metric_source_, out,
                                          errors);
      write_file_atomically(target_.verify_dir / "compare-perf.txt", out.text() + errors.text());
      compare_ = StepRecord{code, std::nullopt};
      return_code_ = code;
    }
    // The speedup is computed even after a failure, from whatever perf files exist, so the state
    // file still carries figures or warnings.
    compute_speedup(baseline_perfs, best_perfs);
  }

  void compute_speedup(const std::vector<fs::path>& baseline_perfs, const std::vector<fs::path>& best_perfs) {
    // A single pair, or no best perf file at all, uses the records' artifacts. With repeats above
    // 1, that one speedup becomes the only sample.
    if (options_.repeats <= 1 || best_perfs.empty()) {
      speedup_ = compute_verify_speedup(baseline_bench_ ? baseline_bench_->artifact : std::nullopt,
                                        best_bench_ ? best_bench_->artifact : std::nullopt, metric_source_);
      if (options_.repeats > 1 && speedup_.geomean_speedup) samples_.push_back(*speedup_.geomean_speedup);
      return;
    }
    std::vector<double> improvements;
    // Pairs are matched by index. baseline_perfs holds at least as many files as best_perfs
    // because each pair's baseline runs first. Each warning is kept once across all pairs.
    for (std::size_t pair = 0; pair < best_perfs.size(); ++pair) {
      const VerifySpeedup one = compute_verify_speedup(baseline_perfs[pair], best_perfs[pair], metric_source_);
      for (const auto& warning : one.warnings) {
        if (std::find(speedup_.warnings.begin(), speedup_.warnings.end(), warning) == speedup_.warnings.end()) {
          speedup_.warnings.push_back(warning);
        }
      }
      // A pair with no comparable data adds no sample. compare_verify_latencies sets
      // avg_improvement whenever it sets geomean_speedup.
      if (!one.geomean_speedup) continue;
      samples_.push_back(*one.geomean_speedup);
      improvements.push_back(*one.avg_improvement);
    }
    // If no pair produced a speedup, the figures stay null and only warnings remain.
    if (samples_.empty()) return;
    // Samples 1.2 and 1.5 give a geomean of sqrt(1.8), about 1.342. The average improvement is the
    // plain mean of the per-pair averages.
    speedup_.geomean_speedup = geomean_value(samples_);
    speedup_.avg_improvement = mean_value(improvements);
    interval_ = bootstrap_geomean_interval(samples_);
  }

  // Per-id latencies of a perf file as a JSON object. A file that fails to parse yields null
  // instead of aborting the state write.
  [[nodiscard]] Json latency_of(const std::optional<fs::path>& perf) const {
    if (!perf) return nullptr;
    try {
      Json latency = Json::object();
      for (const auto& entry : parse_perf_file(*perf)) latency[entry.id] = entry.microseconds;
      return latency;
    } catch (const Error&) {
      return nullptr;
    }
  }

  [[nodiscard]] Json bench_entry(const std::optional<StepRecord>& record, const char* log) const {
    if (!record) return nullptr;
    return Json::object({{"status", record->passed() ? "passed" : "failed"},
                         {"return_code", record->return_code},
                         {"log", relative(target_.verify_dir / log)},
                         {"perf_artifact", relative_or_null(record->artifact)},
                         {"latency", latency_of(record->artifact)}});
  }

  void write_state(const fs::path& state_path) {
    // When no benchmark ran, as in a test-only or failed-test run, the null comparison adds the
    // two missing-perf warnings so the consistency check reports "incomplete".
    if (!baseline_bench_ && !best_bench_ && speedup_.warnings.empty()) {
      speedup_ = compute_verify_speedup(std::nullopt, std::nullopt, metric_source_);
    }
    const VerifyConsistency consistency = check_verify_consistency(speedup_, target_.optimize_status);
    const auto& status = target_.optimize_status;

    Json test = nullptr;
    if (test_) {
      test = Json::object({{"status", test_->passed() ? "passed" : "failed"},
                           {"return_code", test_->return_code},
                           {"log", relative(target_.verify_dir / "test.log")},
                           {"result_artifact", relative_or_null(test_->artifact)}});
    }
    Json compare = nullptr;
    if (compare_) {
      compare = Json::object({{"status", compare_->passed() ? "passed" : "failed"},
                              {"return_code", compare_->return_code},
                              {"log", relative(target_.verify_dir / "compare-perf.txt")}});
    }
    Json speedup = Json::object({{"avg_improvement", optional_number(speedup_.avg_improvement)},
                                 {"geomean_speedup", optional_number(speedup_.geomean_speedup)},
                                 {"warnings", speedup_.warnings}});
    Json consistency_block =
        Json::object({{"status", consistency.status},
                      {"geomean_speedup_delta", optional_number(consistency.geomean_speedup_delta)},
                      {"avg_improvement_delta", optional_number(consistency.avg_improvement_delta)}});
    // within_ci is true when the geomean that status reported lies between ci_low and ci_high
    // inclusive, and null when either side is unknown.
    if (options_.repeats > 1) {
      speedup["samples"] = samples_;
      speedup["ci_low"] = interval_ ? Json(interval_->low) : Json(nullptr);
      speedup["ci_high"] = interval_ ? Json(interval_->high) : Json(nullptr);
      consistency_block["within_ci"] =
          interval_ && status.geomean_speedup
              ? Json(*status.geomean_speedup >= interval_->low && *status.geomean_speedup <= interval_->high)
              : Json(nullptr);
    }

    // Records the chosen round, the directory and operators used, the harnesses with their modes,
    // and each step's result with the speedup and its consistency with optimize-status.
    const Json state = Json::object(
        {{"selection",
          Json::object({{"round_dir", relative(target_.round_dir)},
                        {"source_operator", relative(target_.source_operator)},
                        {"numeric_best_source", "optimize-status"},
                        {"optimize_status", Json::object({{"state", state_text_of(status.state)},
                                                          {"avg_improvement", optional_number(status.avg_improvement)},
                                                          {"geomean_speedup", optional_number(status.geomean_speedup)},
                                                          {"warnings", status.warnings}})}})},
         {"workspace", Json::object({{"verify_dir", relative(target_.verify_dir)},
                                     {"operator", relative(target_.copied_operator)},
                                     {"baseline_operator", relative(target_.baseline_operator)}})},
         {"inputs", Json::object({{"test_harness", Json::object({{"source", relative(target_.source_test_file)},
                                                                 {"copied", relative(target_.test_file)},
                                                                 {"mode", test_mode_}})},
                                  {"bench_harness", Json::object({{"source", relative(target_.source_bench_file)},
                                                                  {"copied", relative(target_.bench_file)},
                                                                  {"mode", bench_mode_}})},
                                  {"baseline_perf", relative(target_.baseline_perf)}})},
         {"verify-result", Json::object({{"test", test},
                                         {"rerun_baseline_bench", bench_entry(baseline_bench_, "rerun-baseline-bench.log")},
                                         {"rerun_best_bench", bench_entry(best_bench_, "rerun-best-bench.log")},
                                         {"compare_perf", compare},
                                         {"speedup", speedup},
                                         {"consistency", consistency_block}})}});
    write_file_atomically(state_path, dumps_state_file(state, true));
  }

  const VerifyTarget& target_;
  const VerifyOptions& options_;
  OutputSink& err_;
  std::string test_mode_;
  std::string bench_mode_;
  std::string metric_source_;
  int return_code_ = 0;
  std::optional<StepRecord> test_;
  // Stays absent until the first run of that side, so the state file shows null for a bench that
  // never started.
  std::optional<StepRecord> baseline_bench_;
  std::optional<StepRecord> best_bench_;
  std::optional<StepRecord> compare_;
  VerifySpeedup speedup_;
  // Per-pair geomean speedups that feed the interval; empty unless repeats is above 1.
  std::vector<double> samples_;
  std::optional<SpeedupInterval> interval_;
};

}  // namespace

VerifyResult run_verify(const VerifyTarget& target, const VerifyOptions& options, OutputSink& err) {
  return Verification(target, options, err).run();
}

}  // namespace opforge
