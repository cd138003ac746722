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
#include <vector>

#include "opforge/agents/stream/recent_keys.hpp"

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

  // An agent can start tools without end, so only the most recent ones are
  // kept: at most this many, holding at most this many bytes.
  static constexpr std::size_t kMostPendingTools = 4096;
  static constexpr std::size_t kMostPendingBytes = std::size_t{16} << 20;
  // Events are remembered for deduplication this long (in events written):
  // an agent repeats an event right after the first.
  static constexpr std::size_t kRememberedEvents = 65536;

  // A tool without an id can never be ended, so it is not kept; a repeated
  // start replaces the earlier one in its place. Past the limits the oldest
  // pending tools are forgotten and counted.
  void remember(PendingTool tool);
  std::optional<PendingTool> take(const std::string& tool_use_id);
  // Every tool still pending, in the order they started; none is kept. When
  // some were forgotten, a diagnostic in the trace says how many.
  std::vector<PendingTool> take_all();
  [[nodiscard]] std::size_t forgotten_tools() const { return forgotten_tools_; }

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
  void forget_oldest();

  TraceWriter trace_;
  const char* source_;
  std::string run_id_;
  UtcClock utc_now_;
  std::vector<const char*> dedupe_members_;
  RecentKeys written_keys_{kRememberedEvents};
  // In order of their starts, found by id: an agent may leave many open.
  struct Pending {
    PendingTool tool;
    std::size_t bytes;
  };
  std::list<Pending> pending_;
  std::unordered_map<std::string, std::list<Pending>::iterator> pending_by_id_;
  std::size_t pending_bytes_ = 0;
  std::size_t forgotten_tools_ = 0;
};

}  // namespace opforge
