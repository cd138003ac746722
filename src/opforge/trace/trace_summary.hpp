#pragma once
// The per-run summary written beside a trace: which kinds of evidence the
// trace holds, where the time went and what is missing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

// A trace line that is not JSON: "invalid JSON on line {n}: {error}".
class TraceParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The events of a trace in file order: blank lines and JSON values other than
// objects are skipped; a line that is not JSON raises TraceParseError.
std::vector<Json> read_trace_events(const fs::path& trace_path);
// The same from trace text already in memory.
std::vector<Json> parse_trace_events(std::string_view text);

// Creates the trace's directory and an empty trace file when they are missing.
void ensure_trace_file(const fs::path& trace_path);

Json build_tool_trace_summary(const std::vector<Json>& events, const fs::path& trace_path,
                              std::string_view command_kind,
                              const std::optional<fs::path>& show_output_path);

// Reads the trace and writes its summary; never raises. Returns warnings,
// empty on success; after a warning no summary has been written.
std::vector<std::string> write_tool_trace_summary(const fs::path& trace_path,
                                                  std::string_view command_kind,
                                                  const std::optional<fs::path>& show_output_path);

}  // namespace opforge
