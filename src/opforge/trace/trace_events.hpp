#pragma once
// The append-only trace of one agent run: JSON Lines, one event per line,
// written by this program's threads and by the agent's hook processes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/time_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

// "20260314-091502-000123", or "<prefix>-20260314-091502-000123".
std::string new_trace_run_id(const std::string& prefix = "");

// Appends `event` as one compact line, adding "timestamp" when it is missing
// and creating the file's directories. Does nothing without a path.
//
// Several writers share the file without a lock (launching thread, output
// filter, hook processes), so each event goes out in a single write(2) on a
// descriptor opened with O_APPEND for this event alone: on local file systems
// the kernel places every such write whole at the end of the file.
//
// The trace never fails the run: when the file system refuses the event it is
// lost and false is returned. A short write (disk full mid-line) is not
// completed, because the rest would land after whatever another writer
// appended meanwhile and glue onto that line; instead a lone line feed closes
// the fragment, so it spoils only itself and the next writer starts a fresh
// line.
bool append_trace_event(const std::optional<fs::path>& trace_path, const Json& event);

// OPFORGE_OTEL_TRACE_PATH of the request's extra environment; absent when
// there is no extra environment or the value is missing or empty.
std::optional<fs::path> trace_path_from_request(const AgentRequest& request);

// "<run directory>/tool-traces.jsonl".
fs::path tool_trace_path(const fs::path& run_directory);

// "trace-<label>.jsonl" -> "trace-<label>.summary.json" beside it; any other
// trace -> "summary.json" in its directory.
fs::path trace_summary_path(const fs::path& trace_path);

// The launched command as one line, the first argument equal to the whole
// prompt shown as "<prompt>".
std::string summarize_agent_command(const std::vector<std::string>& command,
                                    const std::string& prompt);

// The "agent_invocation" event the runner appends once per launch attempt.
// `result` is null when the launch produced none; `error` is the text of the
// exception the launch raised, if it raised.
Json build_code_agent_event(const AgentRequest& request, const std::vector<std::string>& command,
                            SystemTime start_time, SystemTime end_time, std::int64_t duration_ms,
                            const AgentResult* result, const std::optional<std::string>& error);

}  // namespace opforge
