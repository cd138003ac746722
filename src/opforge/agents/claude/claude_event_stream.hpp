#pragma once
// Renders Claude's stream-json output (`claude --print --output-format
// stream-json --verbose`) as a readable timeline and, with tool logging on,
// records every tool call, shell command, file access and edit in the trace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/agents/claude/claude_render.hpp"
#include "opforge/agents/stream/stream_line_cutter.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/process/output_filter.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The current UTC time as "2026-03-14T09:15:02Z"; replaceable in tests.
using UtcClock = std::function<std::string()>;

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
  std::string parse_line(std::string_view line);

  // End of stream: closes every tool still waiting for its result and adds
  // the missing-thinking notice when the stream had events but no thinking.
  std::string flush();

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const ClaudeShowOutputRenderer& renderer() const { return renderer_; }

 private:
  struct PendingTool {
    std::string tool_use_id;
    std::string tool;
    Json tool_input;
    std::string start_time;
  };

  std::string dispatch(const Json& event);
  std::string assistant(const Json& event);
  std::string tool_use(const Json& event, const Json& block);
  std::string user(const Json& event);
  std::string tool_result(const Json& event, const Json& block, const Json& result,
                          const std::string& end_time);
  std::string system(const Json& event);
  std::string result(const Json& event);

  void remember(PendingTool tool);
  std::optional<PendingTool> take(const std::string& tool_use_id);
  [[nodiscard]] std::string event_session_id(const Json& event) const;

  [[nodiscard]] Json new_event(const char* type, const char* phase) const;
  // Adds the common tail and appends the event unless an event of the same
  // tool_use_id, phase and type was written before.
  void write_event(Json event, const char* confidence, const std::optional<std::string>& session_id);
  void write_diagnostic(const char* code, const std::string& detail);

  std::optional<fs::path> trace_path_;
  std::string run_id_;
  UtcClock utc_now_;
  std::vector<PendingTool> pending_;  // in order of their starts
  std::set<std::string> written_keys_;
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
};

}  // namespace opforge
