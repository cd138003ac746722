#pragma once
// What every stream parser needs to record the tools an agent ran: the tools
// still waiting for their end, the events already written (agents report
// some twice), the time, and the members each event opens and ends with.
// Events are TraceLines held by a buffered TraceWriter and written once per
// chunk of output: an agent can print thousands of events a second.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/trace/trace_line.hpp"
#include "opforge/trace/trace_writer.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The current UTC time as "2026-03-14T09:15:02Z"; replaceable in tests.
using UtcClock = std::function<std::string()>;

// A tool that started and has not ended yet.
struct PendingTool {
  std::string tool_use_id;
  std::string tool;
  std::string start_time;
  Json tool_input;                      // null when the tool has none
  std::optional<double> start_counter;  // monotonic seconds, for parsers that time tools themselves
};

// What the end of a tool records, whichever tool it was.
struct EndedTool {
  std::string id;
  std::string status;
  Json return_code;  // null when unknown
  std::string start_time;
  std::string end_time;
  std::int64_t duration_ms = 0;
};

class ToolEventRecorder {
 public:
  // Without a trace path nothing is written, but tools are still kept.
  // Events that agree in `dedupe_members` are one event seen twice.
  ToolEventRecorder(std::optional<fs::path> trace_path, const char* source, std::string run_id, UtcClock utc_now,
                    std::initializer_list<const char*> dedupe_members);

  [[nodiscard]] bool tracing() const { return trace_.enabled(); }
  [[nodiscard]] const char* source() const { return source_; }
  [[nodiscard]] std::string now() const { return utc_now_(); }

  // A tool without an id can never be ended, so it is not kept; a repeated
  // start replaces the earlier one in its place.
  void remember(PendingTool tool);
  std::optional<PendingTool> take(const std::string& tool_use_id);
  // Every tool still pending, in the order they started; none is kept.
  std::vector<PendingTool> take_all();

  [[nodiscard]] TraceLine new_event(const char* type, const char* phase) const;
  // The "tool_call" start of a tool; callers add what their tool has.
  [[nodiscard]] TraceLine tool_call_start(const PendingTool& started) const;
  // The members every "tool_call" end begins with; callers add what their
  // tool has (return code, summary).
  [[nodiscard]] TraceLine tool_call_end(const EndedTool& ended, std::string_view tool, const Json* tool_input,
                                        const char* duration_source) const;

  // Adds the tail every event ends with (source, confidence, run id); a
  // parser may add its own members after it.
  void add_tail(TraceLine& event, const char* confidence) const;
  // Writes an event that has its tail, unless one that agrees with it in
  // the dedupe members was written before.
  void write_once(TraceLine event);
  void write(TraceLine event, const char* confidence) {
    add_tail(event, confidence);
    write_once(std::move(event));
  }
  // A note about the stream itself, stamped now and never deduplicated.
  void write_diagnostic(const char* code, std::string_view detail);

  // Writes the held events: one write for a whole chunk of output.
  void flush() { trace_.flush(); }

 private:
  [[nodiscard]] std::string dedupe_key(const TraceLine& event) const;

  TraceWriter trace_;
  const char* source_;
  std::string run_id_;
  UtcClock utc_now_;
  std::vector<const char*> dedupe_members_;
  std::unordered_set<std::string> written_keys_;
  // In order of their starts, found by id: an agent may leave many open.
  std::list<PendingTool> pending_;
  std::unordered_map<std::string, std::list<PendingTool>::iterator> pending_by_id_;
};

}  // namespace opforge
