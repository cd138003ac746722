#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/contract.hpp"
#include "opforge/trace/trace_analyzer.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {

int handle_trace_analyze(const ParsedArgs& args) {
  load_optimize_contracts();
  const fs::path trace = resolved_path(expand_user(args.text("trace").value_or("")));
  std::error_code error;
  if (!fs::is_regular_file(trace, error)) {
    usage_error(fmt::format("Trace file does not exist: {}", display_path(trace)));
  }
  const std::vector<std::string> warnings = analyze_trace(trace);
  std::string text;
  for (const auto& warning : warnings) text += fmt::format("trace-analyze: {}\n", warning);
  if (warnings.empty()) text = fmt::format("Wrote {}\n", display_path(trace_summary_path(trace)));
  standard_output().write(text);
  return warnings.empty() ? 0 : 1;
}

}  // namespace opforge
