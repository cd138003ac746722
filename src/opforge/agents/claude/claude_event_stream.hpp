#pragma once
// Renders Claude's stream-json output (`claude --print --output-format
// stream-json --verbose`) as a readable timeline and, with tool logging on,
// records every tool call, shell command, file access and edit in the trace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "opforge/agents/claude/claude_render.hpp"
#include "opforge/agents/stream/stream_line_cutter.hpp"
#include "opforge/agents/stream/tool_event_recorder.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/process/output_filter.hpp"

namespace opforge {

namespace fs = std::filesystem;

// One line of the stream at a time. No line stops the stream: text that is
// not a JSON object passes through, unknown events render a notice, and an
// event of an unexpected shape renders the parse-failure notice.
class ClaudeJsonLineParser {
 public:
  // Without a trace path no trace event is written; rendering is the same.
  // The thinking display mode comes from `extra_env` (then our environment).
  ClaudeJsonLineParser(std::optional<fs::path> trace_path, const std::optional<EnvironmentMap>& extra_env,
                       std::string run_id, UtcClock utc_now = {});

  // The text to show for one line (its line feed included), empty for none.
  // Its trace events are held until flush_trace().
  std::string parse_line(std::string_view line);

  // Writes the held trace events: one write for a whole chunk of output.
  void flush_trace() { recorder_.flush(); }

  // End of stream: closes every tool still waiting for its result and adds
  // the missing-thinking notice when the stream had events but no thinking.
  // Its trace events are held like those of a line.
  std::string flush();

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const ClaudeShowOutputRenderer& renderer() const { return renderer_; }

 private:
  std::string dispatch(const Json& event);
  std::string assistant(const Json& event);
  std::string tool_use(const Json& event, const Json& block);
  std::string user(const Json& event);
  std::string tool_result(const Json& event, const Json& block, const Json& result,
                          const std::string& end_time);
  std::string system(const Json& event);
  std::string result(const Json& event);

  [[nodiscard]] std::string event_session_id(const Json& event) const;

  ToolEventRecorder recorder_;
  std::string session_id_;
  bool seen_json_ = false;
  ClaudeShowOutputRenderer renderer_;
};

// Feeds the raw output to the parser line by line (StreamLineCutter).
class ClaudeJsonOutputFilter : public OutputFilter {
 public:
  ClaudeJsonOutputFilter(std::optional<fs::path> trace_path, const std::optional<EnvironmentMap>& extra_env,
                         std::string run_id, UtcClock utc_now = {});

  std::string feed(std::string_view text, bool flush) override;
  ClaudeJsonLineParser& parser() { return parser_; }

 private:
  ClaudeJsonLineParser parser_;
  StreamLineCutter lines_;
  bool shown_ends_line_ = true;  // whether the text shown so far ends with a line feed
};

}  // namespace opforge
