/*
 * Turns each line of Claude's stream-json output into display text and trace events. parse_line
 * screens out non-JSON text, parses the object while dropping fields nothing reads, and dispatch
 * routes it by type to the assistant, user, system or result handler. A tool_use block is
 * remembered in the recorder under its id. The matching tool_result in a later user event takes
 * that record back to time the call and write end events, and flush closes any that are still
 * pending at stream end. The session id and the seen-JSON flag are the state carried from one line
 * to the next.
 */
#include "opforge/agents/claude/claude_event_stream.hpp"

#include <fmt/format.h>
#include <set>
#include <stdexcept>

#include "opforge/agents/claude/claude_command.hpp"
#include "opforge/agents/claude/claude_root_refusal.hpp"
#include "opforge/agents/claude/claude_tool_result.hpp"
#include "opforge/agents/stream/command_classifier.hpp"
#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/ascii_text.hpp"
#include "opforge/core/json_members.hpp"
#include "opforge/core/json_depth.hpp"
#include "opforge/core/time_text.hpp"
#include "opforge/trace/trace_line.hpp"
#include "opforge/trace/trace_time.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/core/visible_controls.hpp"

namespace opforge {
namespace {

constexpr const char* kSource = "claude_native_json";
// Character cap for the one-line error excerpt shown under a result header.
constexpr std::size_t kErrorLineLimit = 500;

// An event whose fields are not of the kinds Claude writes.
class UnexpectedEventShape : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Static, so a reference returned for a missing field stays valid after the call returns.
const Json& empty_object() {
  static const Json object = Json::object();
  return object;
}

// An absent key and a JSON null look the same to every caller: both give nullptr.
const Json* field(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// A field as text: text as is, other values as Python's str(), absent or
// null as empty.
std::string text_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  return value == nullptr ? "" : python_text(*value);
}

// Follows Python truthiness: absent, false, zero and empty text, lists or objects are false. For
// example, is_error 1 is true and "" is false.
bool truthy(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  return !value->empty();  // text, lists and objects: non-empty
}

// A value that is not an object, such as input given as a string, reads as an empty object instead
// of throwing.
const Json& object_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  return value != nullptr && value->is_object() ? *value : empty_object();
}

// The event's message; one of another kind is an unexpected shape.
const Json& message_of(const Json& event) {
  // An absent or null message is tolerated. Only a present message that is not an object throws,
  // and parse_line turns that into the parse-failure notice.
  const Json* message = field(event, "message");
  if (message == nullptr) return empty_object();
  if (!message->is_object()) {
    throw UnexpectedEventShape(fmt::format("message is {}, not an object", message->type_name()));
  }
  return *message;
}

// The message's content blocks: a list, or nothing for absent content.
// `text_content` receives content given as a single text.
const Json* content_blocks(const Json& message, std::string* text_content) {
  // Returning nullptr for string content lets callers tell "no blocks" apart from an empty block
  // list.
  const Json* content = field(message, "content");
  if (content == nullptr || content->is_array()) return content;
  if (content->is_string()) {
    if (text_content != nullptr) *text_content = content->get<std::string>();
    return nullptr;
  }
  throw UnexpectedEventShape(fmt::format("message content is {}, not a list", content->type_name()));
}

// The fields of an event that are read; everything else (tool lists, usage
// figures, model details: most of the bytes of an init or result line) is
// dropped while parsing instead of being built and thrown away.
bool kept_top_level_key(const std::string& key) {
  static const std::set<std::string, std::less<>> kKept = {
      "type",       "subtype",   "session_id",  "message",     "timestamp", "tool_use_result",
      "duration_ms", "num_turns", "stop_reason", "is_error", "result"};
  return kKept.count(key) != 0;
}

// A line that json_nesting_too_deep flags comes back as discarded without being parsed.
Json parse_event(std::string_view text) {
  if (json_nesting_too_deep(text)) return Json(Json::value_t::discarded);
  std::string top_level_key;
  // Returning false from this callback drops the key together with its value. top_level_key holds
  // the last depth-1 key, so each depth-2 key is judged by its parent: under "message" only
  // "content" survives, while depth-2 keys under other kept members such as tool_use_result all
  // stay.
  const auto keep = [&top_level_key](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      top_level_key = key;
      return kept_top_level_key(key);
    }
    // Of the message only its content blocks are read.
    return depth != 2 || top_level_key != "message" || key == "content";
  };
  // With allow_exceptions set to false, malformed text yields a discarded value instead of
  // throwing.
  return Json::parse(text.begin(), text.end(), keep, false);
}

// A missing code is written as an explicit null, so the return_code field is present either way.
void add_return_code(TraceLine& event, const std::optional<std::int64_t>& code) {
  if (code) {
    event.add("return_code", *code);
  } else {
    event.add_null("return_code");
  }
}

// The first key that is present and not null wins, in the order file_path, path, pattern; if none
// is present the result is empty text.
std::string file_access_path(const Json& input) {
  for (const char* key : {"file_path", "path", "pattern"}) {
    if (field(input, key) != nullptr) return text_field(input, key);
  }
  return "";
}

}  // namespace

// An empty utc_now falls back to utc_timestamp, so the recorder always has a clock.
ClaudeJsonLineParser::ClaudeJsonLineParser(std::optional<fs::path> trace_path,
                                           const std::optional<EnvironmentMap>& extra_env,
                                           std::string run_id, UtcClock utc_now)
    // Events of the same tool_use_id, phase and type are one event seen twice.
    : recorder_(std::move(trace_path), kSource, std::move(run_id),
                utc_now ? std::move(utc_now) : UtcClock([] { return utc_timestamp(); }),
                {"tool_use_id", "phase", "type"}),
      renderer_(thinking_mode_for(extra_env)) {}

std::string ClaudeJsonLineParser::parse_line(std::string_view line) {
  const std::string_view opening = trim_leading_blanks(line);
  if (opening.empty()) return "";
  // Only a line that starts with a brace can be an event; the JSON reader
  // is not run over plain text. Blanks outside ASCII count as blanks too.
  std::string_view candidate = line;
  // Only this path narrows candidate; a line that already starts with a brace after leading blanks
  // is parsed as given.
  if (opening.front() != '{') {
    candidate = strip_text(line);
    if (candidate.empty()) return "";
  }
  Json event(Json::value_t::discarded);
  if (opening.front() == '{' || candidate.front() == '{') {
    event = parse_event(candidate);
    // Raw bytes that are not UTF-8 fail the JSON reader; read them the way
    // a replacing decoder would.
    if (event.is_discarded() && !is_valid_utf8(candidate)) event = parse_event(repair_utf8(candidate));
  }
  // Anything that is not a JSON object passes through unchanged. A root-refusal line gets the hint
  // appended on its own line, unless the line already contains the hint.
  if (event.is_discarded() || !event.is_object()) {
    std::string shown(line);
    if (mentions_claude_root_refusal(line) && line.find(kClaudeRootRefusalHint) == std::string_view::npos) {
      if (shown.back() != '\n') shown += '\n';
      shown += kClaudeRootRefusalHint;
      shown += '\n';
    }
    return shown;
  }
  // The diagnostic is written only on the first JSON object. flush also uses this flag to decide
  // whether to add the missing-thinking notice.
  if (!seen_json_) {
    seen_json_ = true;
    recorder_.write_diagnostic("claude_native_json_active", "Claude native stream-json event stream is active");
  }
  // Any exception from a handler, including UnexpectedEventShape, becomes a diagnostic plus a
  // one-line notice, so one bad event does not stop the stream.
  try {
    return with_visible_controls(dispatch(event));
  } catch (const std::exception& error) {
    recorder_.write_diagnostic("claude_parse_error", fmt::format("Failed to parse line: {}", error.what()));
    return render_block({fmt::format("[system] Failed to parse Claude stream-json line: {}", error.what())});
  }
}

std::string ClaudeJsonLineParser::dispatch(const Json& event) {
  std::string type = text_field(event, "type");
  if (type == "assistant") return assistant(event);
  if (type == "user") return user(event);
  if (type == "system") return system(event);
  if (type == "result") return result(event);
  // A missing type is shown as "unknown" in the skip notice.
  if (type.empty()) type = "unknown";
  return render_block({"[system] Skipped unsupported Claude stream-json event type: " + type});
}

std::string ClaudeJsonLineParser::assistant(const Json& event) {
  std::string text_content;
  // String content renders as plain text. A list is walked block by block, and entries that are
  // not objects or have an unhandled block type are skipped silently.
  const Json* blocks = content_blocks(message_of(event), &text_content);
  if (blocks == nullptr) return renderer_.text(text_content);
  std::string shown;
  for (const Json& block : *blocks) {
    if (!block.is_object()) continue;
    const std::string block_type = text_field(block, "type");
    if (block_type == "tool_use") {
      shown += tool_use(event, block);
    } else if (block_type == "text") {
      shown += renderer_.text(text_field(block, "text"));
    } else if (block_type == "thinking") {
      // If the thinking field is empty, the text field is used instead. Redacted thinking renders
      // as an empty thinking block.
      std::string thinking = text_field(block, "thinking");
      if (thinking.empty()) thinking = text_field(block, "text");
      shown += renderer_.thinking(thinking);
    } else if (block_type == "redacted_thinking") {
      shown += renderer_.thinking("");
    }
  }
  return shown;
}

std::string ClaudeJsonLineParser::tool_use(const Json& event, const Json& block) {
  const std::string id = text_field(block, "id");
  std::string tool = text_field(block, "name");
  if (tool.empty()) tool = "unknown";
  const Json& input = object_field(block, "input");
  // The pending record keeps the start time and the input, so the later tool_result can compute
  // the duration and describe the command.
  const PendingTool started{id, tool, recorder_.now(), input, std::nullopt};
  recorder_.remember(started);

  if (recorder_.tracing()) {
    TraceLine trace = recorder_.tool_call_start(started);
    recorder_.add_tail(trace, "high");
    trace.add("session_id", event_session_id(event));
    // write_once with the dedup key stops a repeated start event from being recorded twice.
    recorder_.write_once(std::move(trace));
  }
  return renderer_.tool_start(tool, input);
}

std::string ClaudeJsonLineParser::user(const Json& event) {
  const Json* blocks = content_blocks(message_of(event), nullptr);
  if (blocks == nullptr) return "";
  // The event's own timestamp is preferred as the end time; without one, the recorder clock stands
  // in.
  std::string end_time = string_member(event, "timestamp");
  if (end_time.empty()) end_time = recorder_.now();
  // A failed command's result can be a bare text; it adds nothing that the
  // block's own content does not hold.
  const Json& result = object_field(event, "tool_use_result");
  std::string shown;
  for (const Json& block : *blocks) {
    if (block.is_object() && text_field(block, "type") == "tool_result") {
      shown += tool_result(event, block, result, end_time);
    }
  }
  return shown;
}

std::string ClaudeJsonLineParser::tool_result(const Json& event, const Json& block, const Json& result,
                                              const std::string& end_time) {
  const std::string id = text_field(block, "tool_use_id");
  const auto content = block.find("content");
  ClaudeToolEnd end;
  end.content_text = tool_result_content_text(content == block.end() ? Json(nullptr) : *content);
  end.stdout_text = text_field(result, "stdout");
  end.stderr_text = text_field(result, "stderr");
  // take removes the pending entry. A result with no pending entry reports tool "unknown", an
  // empty input and a start time equal to its end time.
  const std::optional<PendingTool> pending = recorder_.take(id);
  end.tool = pending ? pending->tool : "unknown";
  const Json& input = pending ? pending->tool_input : empty_object();
  const std::string start_time = pending ? pending->start_time : end_time;
  end.duration_ms = timestamp_difference_ms(start_time, end_time);
  end.status = truthy(field(block, "is_error")) ? "error" : "ok";
  const ClaudeToolKind kind = claude_tool_kind(end.tool);
  // The return code comes from the structured result or from a search of stderr, stdout and
  // content text. A command tool that ended ok without a code counts as 0; an error without a code
  // stays null.
  end.return_code = tool_result_return_code(
      result, tool_result_search_text(end.stderr_text, end.stdout_text, end.content_text));
  if (!end.return_code && kind == ClaudeToolKind::command && end.status == "ok") end.return_code = 0;

  if (recorder_.tracing()) {
    const EndedTool ended{id, end.status, nullptr, start_time, end_time, end.duration_ms};
    TraceLine call = recorder_.tool_call_end(ended, end.tool, &input, kSource);
    add_return_code(call, end.return_code);
    recorder_.add_tail(call, "high");
    call.add("session_id", event_session_id(event));
    recorder_.write_once(std::move(call));

    // The trace keeps both the raw command and the PowerShell-unwrapped script. Kind and remote
    // host are judged on the unwrapped text.
    const std::string command = text_field(input, "command");
    if (kind == ClaudeToolKind::command && !command.empty()) {
      const std::string unwrapped = unwrap_claude_command(command);
      TraceLine shell = recorder_.new_event("command", "end");
      shell.add("tool_use_id", id);
      shell.add("command", unwrapped);
      shell.add("raw_command", command);
      shell.add("shell", command_shell(command));
      shell.add("command_kind", classify_claude_command_kind(unwrapped));
      shell.add("remote", extract_remote(unwrapped));
      shell.add("start_time", start_time);
      shell.add("end_time", end_time);
      shell.add("duration_ms", end.duration_ms);
      add_return_code(shell, end.return_code);
      shell.add("status", end.status);
      shell.add("stdout_excerpt", claude_excerpt(end.stdout_text).text);
      shell.add("stderr_excerpt", claude_excerpt(end.stderr_text).text);
      recorder_.write(std::move(shell), "high");
    } else if (kind == ClaudeToolKind::file_access || kind == ClaudeToolKind::edit) {
      // A read records the first of file_path, path or pattern; an edit always records file_path.
      const bool read = kind == ClaudeToolKind::file_access;
      TraceLine access = recorder_.new_event(read ? "file_access" : "edit", "end");
      access.add("tool_use_id", id);
      access.add("tool", end.tool);
      access.add("file_path", read ? file_access_path(input) : text_field(input, "file_path"));
      access.add("start_time", start_time);
      access.add("end_time", end_time);
      access.add("duration_ms", end.duration_ms);
      recorder_.write(std::move(access), "high");
    }
  }
  return renderer_.tool_end(end);
}

std::string ClaudeJsonLineParser::system(const Json& event) {
  // Only init system events matter; the others render nothing. The stored id then takes precedence
  // over each event's own id in event_session_id.
  if (text_field(event, "subtype") != "init") return "";
  session_id_ = string_member(event, "session_id");
  recorder_.write_diagnostic("claude_session_init", "Session initialized: " + session_id_);
  return render_block({"[system] Claude session " + (session_id_.empty() ? std::string("unknown") : session_id_)});
}

std::string ClaudeJsonLineParser::result(const Json& event) {
  // Absent or null fields fall back to display defaults; for example, no duration_ms shows as
  // duration=0ms.
  const auto value_or = [&event](const char* key, const char* fallback) {
    const Json* value = field(event, key);
    return value == nullptr ? std::string(fallback) : python_text(*value);
  };
  const std::string subtype = value_or("subtype", "unknown");
  const std::string duration = value_or("duration_ms", "0");
  const std::string turns = value_or("num_turns", "0");
  const std::string stop = value_or("stop_reason", "");
  recorder_.write_diagnostic("claude_result", fmt::format("Run completed: {}, duration={}ms, turns={}, stop={}",
                                                subtype, duration, turns, stop));
  std::string header = fmt::format("[result] {} duration={}ms turns={}", subtype, duration, turns);
  if (!stop.empty()) header += " stop=" + stop;
  std::vector<std::string> lines{header};
  // A failed model call still reads "success" in `subtype`; `is_error` and
  // the result text are what tell.
  if (truthy(field(event, "is_error"))) {
    // Empty result text still gets a generic error line, so a failed result always shows an error
    // line.
    const std::string message = one_line_excerpt(text_field(event, "result"), kErrorLineLimit);
    lines.push_back("  error: " + (message.empty() ? std::string("Claude reported an error") : message));
  }
  return render_block(lines);
}

std::string ClaudeJsonLineParser::flush() {
  std::string shown;
  // Each tool still pending is closed with status "unknown". Its trace end is written at medium
  // level through write rather than write_once, with a null return code.
  for (const PendingTool& tool : recorder_.take_all()) {
    if (recorder_.tracing()) {
      const EndedTool unended{tool.tool_use_id, "unknown", nullptr, tool.start_time, recorder_.now(), 0};
      TraceLine call = recorder_.tool_call_end(unended, tool.tool, &tool.tool_input, kSource);
      call.add_null("return_code");
      recorder_.write(std::move(call), "medium");
    }
    ClaudeToolEnd end;
    end.tool = tool.tool;
    end.status = "unknown";
    end.content_text = "tool result was not observed before stream end";
    shown += renderer_.tool_end(end);
  }
  if (seen_json_) shown += renderer_.missing_thinking_notice();
  return with_visible_controls(std::move(shown));
}

// The id from init wins; before init, each event's own session_id is used.
std::string ClaudeJsonLineParser::event_session_id(const Json& event) const {
  return session_id_.empty() ? string_member(event, "session_id") : session_id_;
}

ClaudeJsonOutputFilter::ClaudeJsonOutputFilter(std::optional<fs::path> trace_path,
                                               const std::optional<EnvironmentMap>& extra_env,
                                               std::string run_id, UtcClock utc_now)
    : parser_(std::move(trace_path), extra_env, std::move(run_id), std::move(utc_now)) {}

std::string ClaudeJsonOutputFilter::feed(std::string_view text, bool flush) {
  std::string shown =
      lines_.feed(text, flush, [this](std::string_view line) { return parser_.parse_line(line); });
  // The flag is updated only when text was shown, so an empty chunk keeps the earlier state. For
  // example, a chunk ending mid-line leaves it false, and the end notices then get a leading line
  // feed.
  if (!shown.empty()) shown_ends_line_ = shown.back() == '\n';
  if (flush) {
    // The notices at the end start on a line of their own, also after a
    // last line the agent left unterminated.
    const std::string notices = parser_.flush();
    if (!notices.empty() && !shown_ends_line_) shown += '\n';
    shown += notices;
  }
  // Trace events held during the lines, and from the end flush when there is one, are written
  // together once per feed call.
  parser_.flush_trace();
  return shown;
}

}  // namespace opforge
