#pragma once
// The figures of a verification: the speedup of the rerun best operator over
// the rerun baseline, how it agrees with what status reported, and, over
// repeated pairs of runs, a bootstrap interval of the speedup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/results/status.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct VerifySpeedup {
  std::optional<double> avg_improvement;
  std::optional<double> geomean_speedup;
  std::vector<std::string> warnings;
};

// "kernel" and "total-op" stay, anything else compares on "auto".
std::string mapped_metric_source(const std::string& effective_metric_source);

// The per-id comparison of one baseline and one best perf artifact; an
// absent artifact or one that cannot be parsed gives null figures.
VerifySpeedup compute_verify_speedup(const std::optional<fs::path>& baseline_perf,
                                     const std::optional<fs::path>& best_perf,
                                     const std::string& metric_source);

// The same comparison on latencies already read.
VerifySpeedup compare_verify_latencies(const LatencyMap& baseline, const LatencyMap& best);

struct VerifyConsistency {
  std::string status;  // "matched", "mismatched" or "incomplete"
  std::optional<double> geomean_speedup_delta;
  std::optional<double> avg_improvement_delta;
};

VerifyConsistency check_verify_consistency(const VerifySpeedup& verify, const OptimizeStatusWorkspace& status);

struct SpeedupInterval {
  double low = 0;
  double high = 0;
};

// A 95 % percentile bootstrap interval of the geometric mean of `samples`
// (per-pair speedups, all > 0), drawn with a fixed seed so that the same
// samples always give the same interval.
SpeedupInterval bootstrap_geomean_interval(const std::vector<double>& samples, std::uint64_t seed = 20261216,
                                           int resamples = 4000);

}  // namespace opforge
