/*
 * Forwards perf-artifact reading and comparison to the run-eval skill's perf_artifacts script
 * through call_run_eval, passing paths as display strings. It then checks that each reply has the
 * expected JSON shape. All the parse functions share one checker, which turns an object of
 * id-to-number pairs into PerfLatencies, while the comparison returns the script's integer exit
 * status.
 */
#include "opforge/eval/perf_comparison.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/harness_skill.hpp"

namespace opforge {
namespace {

// The reply must be a JSON object, and any non-number value raises TypeError naming its id and the
// script function.
PerfLatencies latencies_of(const Json& reply, const std::string& function) {
  if (!reply.is_object()) {
    throw TypeError(fmt::format("{} of the run-eval skill returned {}", function, dumps(reply)));
  }
  PerfLatencies latencies;
  for (const auto& [id, value] : reply.items()) {
    if (!value.is_number()) {
      throw TypeError(fmt::format("{} of the run-eval skill returned a non-number latency for {}",
                                  function, id));
    }
    // Integer latencies are converted to double as well.
    latencies.push_back({id, value.get<double>()});
  }
  return latencies;
}

PerfLatencies parse(const std::string& function, Json args) {
  // The function name both selects the script function and labels any TypeError.
  return latencies_of(call_run_eval("perf_artifacts", function, std::move(args)), function);
}

}  // namespace

int compare_perf_files(const fs::path& baseline_perf, const fs::path& candidate_perf,
                       bool skip_latency_errors, const std::string& metric_source, OutputSink& out,
                       OutputSink& err) {
  // The sinks are handed to the skill call, so the script's report and its reasons reach `out` and
  // `err`.
  SkillOutput output;
  output.out = &out;
  output.err = &err;
  const Json reply = call_run_eval("perf_artifacts", "compare_perf_files",
                                   Json::array({display_path(baseline_perf),
                                                display_path(candidate_perf), skip_latency_errors,
                                                metric_source}),
                                   Json::object(), output);
  // Anything but a JSON integer, including a float or null, is a TypeError rather than an exit
  // status.
  if (!reply.is_number_integer()) {
    throw TypeError(fmt::format("compare_perf_files of the run-eval skill returned {}", dumps(reply)));
  }
  return reply.get<int>();
}

PerfLatencies parse_perf_file(const fs::path& path) {
  return parse("parse_perf_file", Json::array({display_path(path)}));
}

PerfLatencies parse_perf_file_for_metric_source(const fs::path& path, const std::string& metric_source) {
  return parse("parse_perf_file_for_metric_source", Json::array({display_path(path), metric_source}));
}

PerfLatencies parse_required_perf_file(const fs::path& path,
                                       const std::vector<std::string>& required_ids) {
  // The required ids are sent as a JSON array after the path.
  return parse("parse_required_perf_file", Json::array({display_path(path), Json(required_ids)}));
}

PerfLatencies parse_required_perf_file_for_metric_source(const fs::path& path,
                                                         const std::vector<std::string>& required_ids,
                                                         const std::string& metric_source) {
  return parse("parse_required_perf_file_for_metric_source",
               Json::array({display_path(path), Json(required_ids), metric_source}));
}

}  // namespace opforge
