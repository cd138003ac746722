/*
 * Turns rerun perf artifacts into verification figures. Perf files are parsed into per-id latency
 * maps, with the best file read against the baseline's ids, and each shared id yields an
 * improvement and a speedup whose mean and geometric mean form the result. Problems become
 * warnings with null figures rather than errors. check_verify_consistency grades the result
 * against what optimize-status reported, and for repeated pairs bootstrap_geomean_interval
 * resamples per-pair speedups in log space with a seeded engine.
 */
#include "opforge/results/verify_speedup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "opforge/core/errors.hpp"
#include "opforge/eval/perf_comparison.hpp"

namespace opforge {
namespace {

// A verified geomean within 0.2 of the reported one counts as matched; the tiny allowance keeps a
// delta of exactly 0.2 from failing on rounding.
constexpr double kMatchTolerance = 0.2;
constexpr double kMatchAllowance = 1e-12;

// A repeated id keeps the last latency.
LatencyMap to_map(const PerfLatencies& latencies) {
  LatencyMap map;
  for (const auto& latency : latencies) map[latency.id] = latency.microseconds;
  return map;
}

std::vector<std::string> ids_of(const LatencyMap& map) {
  std::vector<std::string> ids;
  ids.reserve(map.size());
  for (const auto& entry : map) ids.push_back(entry.first);
  return ids;
}

}  // namespace

std::string mapped_metric_source(const std::string& effective_metric_source) {
  if (effective_metric_source == "kernel" || effective_metric_source == "total-op") return effective_metric_source;
  return kMetricSourceAuto;
}

// Only ids present in both maps count. Baseline 10 and best 8 give an improvement of 0.2 and a
// speedup of 1.25.
VerifySpeedup compare_verify_latencies(const LatencyMap& baseline, const LatencyMap& best) {
  VerifySpeedup speedup;
  std::vector<double> improvements;
  std::vector<double> speedups;
  for (const auto& [id, baseline_latency] : baseline) {
    const auto found = best.find(id);
    if (found == best.end()) continue;
    // Written as !(x > 0) so that NaN is rejected along with zero and negatives.
    if (!(baseline_latency > 0)) {
      speedup.warnings.push_back(fmt::format("baseline latency must be > 0 for {}", id));
      continue;
    }
    if (!(found->second > 0)) {
      speedup.warnings.push_back(fmt::format("best latency must be > 0 for {}", id));
      continue;
    }
    improvements.push_back((baseline_latency - found->second) / baseline_latency);
    speedups.push_back(baseline_latency / found->second);
  }
  if (speedups.empty()) {
    // The generic warning is added only when no specific one already explains the empty result.
    if (speedup.warnings.empty()) speedup.warnings.emplace_back("missing comparable verify perf data");
    return speedup;
  }
  speedup.avg_improvement = mean_value(improvements);
  speedup.geomean_speedup = geomean_value(speedups);
  return speedup;
}

VerifySpeedup compute_verify_speedup(const std::optional<fs::path>& baseline_perf,
                                     const std::optional<fs::path>& best_perf, const std::string& metric_source) {
  VerifySpeedup speedup;
  if (!baseline_perf) speedup.warnings.emplace_back("missing rerun baseline perf data");
  if (!best_perf) speedup.warnings.emplace_back("missing rerun best perf data");
  // Each absent path adds its own warning, and parsing is skipped.
  if (!speedup.warnings.empty()) return speedup;
  LatencyMap baseline;
  LatencyMap best;
  try {
    const bool automatic = metric_source == kMetricSourceAuto;
    baseline = to_map(automatic ? parse_perf_file(*baseline_perf)
                                : parse_perf_file_for_metric_source(*baseline_perf, metric_source));
    const auto ids = ids_of(baseline);
    // The best file is read with the baseline's ids as the required set.
    best = to_map(automatic ? parse_required_perf_file(*best_perf, ids)
                            : parse_required_perf_file_for_metric_source(*best_perf, ids, metric_source));
  } catch (const FileNotFoundError& error) {
    speedup.warnings.emplace_back(error.what());
    return speedup;
  } catch (const ValueError& error) {
    speedup.warnings.emplace_back(error.what());
    return speedup;
  }
  return compare_verify_latencies(baseline, best);
}

VerifyConsistency check_verify_consistency(const VerifySpeedup& verify, const OptimizeStatusWorkspace& status) {
  VerifyConsistency consistency;
  if (verify.geomean_speedup && status.geomean_speedup) {
    consistency.geomean_speedup_delta = *verify.geomean_speedup - *status.geomean_speedup;
  }
  if (verify.avg_improvement && status.avg_improvement) {
    consistency.avg_improvement_delta = *verify.avg_improvement - *status.avg_improvement;
  }
  // Status ok, no warnings and a known geomean delta are all needed. Verify 1.5 against status
  // 1.35 gives a delta of 0.15 and "matched"; against 1.2 it gives 0.3 and "mismatched".
  if (status.state != OptimizeStatusState::ok || !verify.warnings.empty() || !consistency.geomean_speedup_delta) {
    consistency.status = "incomplete";
  } else {
    consistency.status = std::abs(*consistency.geomean_speedup_delta) <= kMatchTolerance + kMatchAllowance
                             ? "matched"
                             : "mismatched";
  }
  return consistency;
}

SpeedupInterval bootstrap_geomean_interval(const std::vector<double>& samples, std::uint64_t seed, int resamples) {
  if (samples.empty()) throw ValueError("a speedup interval needs at least one sample");
  std::vector<double> logs;
  logs.reserve(samples.size());
  // Logs are taken so that each resample's mean is the log of its geometric mean; every sample
  // must be positive.
  for (const double sample : samples) logs.push_back(std::log(sample));
  // Indices come straight from the engine, whose output the standard fixes,
  // so the interval is the same with every standard library.
  std::mt19937_64 engine(seed);
  std::vector<double> means;
  means.reserve(static_cast<std::size_t>(resamples));
  for (int draw = 0; draw < resamples; ++draw) {
    double sum = 0;
    // Each resample draws as many indices as there are samples, with replacement.
    for (std::size_t pick = 0; pick < logs.size(); ++pick) sum += logs[engine() % logs.size()];
    means.push_back(sum / static_cast<double>(logs.size()));
  }
  std::sort(means.begin(), means.end());
  const auto at = [&](double fraction) {
    // Percentiles round to the nearest sorted index: with 4000 means, 0.025 picks index 100 and
    // 0.975 picks index 3899.
    const auto index = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(means.size() - 1) + 0.5));
    return std::exp(means[index]);
  };
  return {at(0.025), at(0.975)};
}

}  // namespace opforge
