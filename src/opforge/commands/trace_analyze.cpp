/*
 * trace-analyze checks the trace file with links resolved and refuses a trace that is its own
 * summary path. It then analyzes the trace and prints either each warning with a "trace-analyze:"
 * prefix and exit 1, or the written summary path and exit 0.
 */
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/trace/trace_analyzer.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {

int handle_trace_analyze(const ParsedArgs& args) {
  const fs::path trace = resolved_input_file(args, "trace", "Trace file");
  // The summary is written over whatever has its name; never the trace itself.
  if (same_file(trace, trace_summary_path(trace))) {
    usage_error(fmt::format("Trace file must not be the summary file: {}", display_path(trace)));
  }
  const std::vector<std::string> warnings = analyze_trace(trace);
  std::string text;
  for (const auto& warning : warnings) text += fmt::format("trace-analyze: {}\n", warning);
  // Any warning means the "Wrote" line is not printed.
  if (warnings.empty()) text = fmt::format("Wrote {}\n", display_path(trace_summary_path(trace)));
  standard_output().write(text);
  return warnings.empty() ? 0 : 1;
}

}  // namespace opforge
