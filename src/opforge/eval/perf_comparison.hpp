#pragma once
// Perf artifacts: reading the latencies of one and comparing two, done by the
// run-eval skill's perf_artifacts script (which also documents the format).
#include <filesystem>
#include <string>
#include <vector>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Views of a perf artifact: "kernel", "total-op", "auto" (kernel when every
// id has one); comparisons also take "all".
inline constexpr const char* kMetricSourceAuto = "auto";

struct PerfLatency {
  std::string id;
  double microseconds = 0;
};
// In the order of the file.
using PerfLatencies = std::vector<PerfLatency>;

// Prints the report (per id and a geometric-mean summary) to `out`; 0 when
// the comparison could be made, 1 with the reason on `err` when a file is
// unreadable or malformed or the ids differ.
int compare_perf_files(const fs::path& baseline_perf, const fs::path& candidate_perf,
                       bool skip_latency_errors = false,
                       const std::string& metric_source = kMetricSourceAuto,
                       OutputSink& out = standard_output(), OutputSink& err = standard_error());

// Latencies of one view; a bad file is a ValueError naming the file and line,
// a missing one a FileNotFoundError. The "required" forms also fail when one
// of `required_ids` is absent.
PerfLatencies parse_perf_file(const fs::path& path);
PerfLatencies parse_perf_file_for_metric_source(const fs::path& path, const std::string& metric_source);
PerfLatencies parse_required_perf_file(const fs::path& path, const std::vector<std::string>& required_ids);
PerfLatencies parse_required_perf_file_for_metric_source(const fs::path& path,
                                                         const std::vector<std::string>& required_ids,
                                                         const std::string& metric_source);

}  // namespace opforge
