#pragma once
// trace-analyze: reads one trace and writes an analysis beside it (counts,
// failures, repeated work, time per category, slowest operations, findings).
// The trace is streamed, so a trace of hundreds of megabytes needs no more
// memory than its distinct paths and commands and the failures the summary
// lists; a line over 1 MiB is skipped unread.
#include <filesystem>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The analysis of the trace at `trace_path` as the summary file's text;
// `summary_path` is recorded in it. Raises TraceParseError ("invalid JSON on line {n}: {error}") for a line that
// is not JSON, RuntimeError or FileNotFoundError when the file cannot be read.
std::string build_trace_analysis(const fs::path& trace_path, const fs::path& summary_path);

// The same from trace text already in memory (tests).
std::string build_trace_analysis_from_text(std::string_view text, const fs::path& trace_path,
                                           const fs::path& summary_path);

// Creates the trace (and its directory) when missing, analyses it and writes
// the summary. Returns warnings, empty on success; after a warning the
// summary file is unchanged.
std::vector<std::string> analyze_trace(const fs::path& trace_path);

}  // namespace opforge
