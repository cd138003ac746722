#pragma once
// Renders the JSON event stream of `codex exec --json` as readable console
// blocks and, with tool logging on, records each tool the agent ran (tool
// calls, shell commands with their kind, files read, edits) in the trace.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "opforge/agents/codex/codex_path_classifier.hpp"
#include "opforge/agents/stream/stream_line_cutter.hpp"
#include "opforge/agents/stream/tool_event_recorder.hpp"
#include "opforge/core/json_event_reader.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/process/output_filter.hpp"
#include "opforge/trace/trace_line.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The parser's view of time, replaceable so that tests get fixed durations.
struct CodexStreamClock {
  std::function<double()> monotonic_seconds;
  std::function<std::string()> utc_now;  // "2026-03-14T09:15:02Z"

  static CodexStreamClock system();
};

// One line of the stream at a time. Never fails on its input: text that is
// not a JSON object passes through, unknown events render a one-line notice.
class CodexJsonLineParser {
 public:
  // Without a trace path no trace event is written; rendering is the same.
  explicit CodexJsonLineParser(std::optional<fs::path> trace_path, std::string run_id = "",
                               std::string workspace_root = "",
                               CodexStreamClock clock = CodexStreamClock::system());

  // The text to show for one line (its line feed included), empty for none.
  // Its trace events are held until flush_trace() or flush().
  std::string parse_line(std::string_view line);

  // Writes the held trace events: one write for a whole chunk of output.
  void flush_trace() { recorder_.flush(); }

  // End of stream: every tool still waiting for its end is closed in the
  // trace with status "unknown", and the held events are written. Renders
  // nothing.
  void flush();

 private:
  std::string dispatch(const std::string& type);
  std::string exec_start(const EventMembers& event, const EventMembers& item);
  std::string exec_end(const EventMembers& event, const EventMembers& item);
  std::string file_change_start(const EventMembers& event, const EventMembers& item);
  std::string file_change_end(const EventMembers& event, const EventMembers& item);
  std::string generic_start(const EventMembers& event);
  std::string generic_end(const EventMembers& event);
  // The trace side of the end events, run only while tracing.
  void trace_exec_end(const EndedTool& ended, const std::string& command, const std::string& output);
  void trace_file_change_end(const EndedTool& ended, const Json& changes, const std::string& summary);
  void trace_generic_end(const EndedTool& ended, const EventMembers& event, const std::string& tool);
  // The start of a tool in the trace; generic tools have no input or summary.
  void trace_tool_start(const PendingTool& started, const std::optional<std::string>& summary);
  // The members every shell command event begins with; callers add what
  // their tool has.
  TraceLine shell_command_end(const EndedTool& ended, const std::string& command,
                              const std::string& unwrapped) const;
  void write_read_events(const std::string& command, const std::string& tool_use_id,
                         const std::string& start_time, const std::string& end_time,
                         std::int64_t duration_ms, const std::string& status);

  std::string event_time(const EventMembers& event) const;
  std::int64_t duration_since(const std::optional<PendingTool>& pending, const std::string& end_time) const;
  std::string changes_summary(const Json& changes) const;

  bool tracing() const { return recorder_.tracing(); }

  CodexStreamClock clock_;
  ToolEventRecorder recorder_;
  WorkspacePaths paths_;
  JsonEventReader reader_;
  bool seen_json_ = false;
};

// Feeds the raw output to the parser line by line (StreamLineCutter).
class CodexJsonOutputFilter : public OutputFilter {
 public:
  explicit CodexJsonOutputFilter(std::optional<fs::path> trace_path, std::string run_id = "",
                                 std::string workspace_root = "",
                                 CodexStreamClock clock = CodexStreamClock::system());

  std::string feed(std::string_view text, bool flush) override;
  CodexJsonLineParser& parser() { return parser_; }

 private:
  CodexJsonLineParser parser_;
  StreamLineCutter lines_;
};

}  // namespace opforge
