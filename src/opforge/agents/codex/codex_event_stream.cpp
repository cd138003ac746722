/*
 * Turns Codex's line-oriented JSON event stream into short readable blocks and, when tracing is
 * on, into structured trace records. CodexJsonOutputFilter splits incoming text into lines and
 * passes each to CodexJsonLineParser::parse_line. parse_line reads the JSON, picks a handler by
 * event type and returns the text to show; lines that are not JSON pass through unchanged. Start
 * handlers remember a pending tool in the recorder, and end handlers take it back by id to get its
 * start time and duration, so a start and its end must carry the same id. flush closes every tool
 * still pending and belongs at the end of the stream.
 */
#include "opforge/agents/codex/codex_event_stream.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <initializer_list>

#include "opforge/agents/stream/command_classifier.hpp"
#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/json_event_reader.hpp"
#include "opforge/core/json_members.hpp"
#include "opforge/core/python_repr.hpp"
#include "opforge/core/time_text.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_line.hpp"
#include "opforge/trace/trace_time.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/core/visible_controls.hpp"

namespace opforge {
namespace {

// Names this parser as the source of its trace records, and serves as the duration source for
// generic tool ends, whose times come from the events.
constexpr const char* kSource = "codex_native_json";

// Codex gives the command as text; an older form gave the argument list.
std::string command_text(const EventMembers& item) {
  const EventValue* command = item.get("command");
  if (command == nullptr || command->is_null()) return "";
  // The array form is joined with single spaces, each word rendered by python_str.
  if (command->is_array()) {
    std::string joined;
    for (const Json& word : command->container) {
      if (!joined.empty()) joined += ' ';
      joined += python_str(word);
    }
    return joined;
  }
  // A missing or null command gives an empty string, which exec_end then fills from the command
  // remembered at start.
  return event_value_text(*command);
}

Json changes_of(const EventMembers& item) {
  const EventValue* changes = item.get("changes");
  // A missing or non-array value gives an empty array, which changes_summary shows as "file
  // change".
  return changes != nullptr && changes->is_array() ? changes->container : Json::array();
}

// An empty id is shown as "unknown".
std::string shown_id(const std::string& id) { return id.empty() ? "unknown" : id; }

std::string exec_status(const EventMembers& item) {
  const EventValue* code = item.get("exit_code");
  // An integer exit code decides the status, even when a status member is present; signed and
  // unsigned kinds are each compared with zero. E.g. exit_code 2 gives "error" even with status
  // "completed".
  if (code != nullptr && code->is_integer()) {
    const bool zero = code->kind == EventValue::Kind::integer ? code->integer == 0 : code->unsigned_integer == 0;
    return zero ? "ok" : "error";
  }
  const EventValue* status = item.get("status");
  // Without an exit code, "completed" becomes "ok" and any other text passes through, e.g.
  // "failed"; a missing, null or empty status gives "unknown".
  if (status == nullptr || status->is_null()) return "unknown";
  const std::string text = event_value_text(*status);
  if (text == "completed") return "ok";
  return text.empty() ? "unknown" : text;
}

// Tool names whose generic end also writes a shell command record.
const char* const kShellTools[] = {"Bash", "exec", "shell", "Command"};

}  // namespace

// The first function supplies monotonic seconds from steady_clock for durations; the second
// supplies UTC timestamp text for event times.
CodexStreamClock CodexStreamClock::system() {
  return {[] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
          },
          [] { return utc_timestamp(); }};
}

// The reader is given the top-level member names and the members of the nested "item" object that
// the handlers below look up.
CodexJsonLineParser::CodexJsonLineParser(std::optional<fs::path> trace_path, std::string run_id,
                                         std::string workspace_root, CodexStreamClock clock)
    : clock_(std::move(clock)),
      // Events that agree in these members are one event seen twice.
      recorder_(std::move(trace_path), kSource, std::move(run_id), clock_.utc_now,
                {"tool_use_id", "phase", "type", "path", "command", "change_kind"}),
      paths_(workspace_root),
      reader_({"type", "event", "event_type", "message", "error", "timestamp", "time", "end_time", "start_time",
               "tool_use_id", "id", "call_id", "tool", "tool_name", "name", "status", "result", "outcome",
               "return_code", "exit_code", "exitStatus", "tool_input", "input"},
              "item", {"type", "id", "command", "aggregated_output", "exit_code", "status", "text", "changes"}) {}

std::string CodexJsonLineParser::parse_line(std::string_view line) {
  const std::string_view stripped = strip_text(line);
  // Blank lines produce no output.
  if (stripped.empty()) return "";
  // Raw bytes that are not UTF-8 would fail the JSON reader; read them the
  // way a replacing decoder would.
  const bool read = is_valid_utf8(stripped) ? reader_.read(stripped) : reader_.read(repair_utf8(stripped));
  // The original line is returned, surrounding whitespace included.
  if (!read) return std::string(line);

  std::string prefix;
  // The first JSON line announces the stream once, both as a trace diagnostic and in the shown
  // output.
  if (!seen_json_) {
    seen_json_ = true;
    recorder_.write_diagnostic("codex_native_json_active", "Codex native JSON event stream is active");
    prefix = render_block({"[system] Codex native JSON event stream is active"});
  }
  // The event type is the first of "type", "event" and "event_type" that has text; visible-control
  // rendering covers the announcement and the handler output alike.
  return with_visible_controls(prefix + dispatch(EventMembers(reader_, false).first_text({"type", "event", "event_type"})));
}

std::string CodexJsonLineParser::dispatch(const std::string& type) {
  // Both views read the same parsed line; item reads through the nested "item" object.
  const EventMembers event(reader_, false);
  const EventMembers item(reader_, true);
  if (type == "tool_start" || type == "tool_start_event" || type == "tool_called") return generic_start(event);
  if (type == "tool_end" || type == "tool_end_event" || type == "tool_completed") return generic_end(event);
  // Item events without a nested item fall through to the unsupported-type message.
  if ((type == "item.started" || type == "item.completed") && reader_.has_nested()) {
    const bool started = type == "item.started";
    const std::string item_type = item.string_field("type");
    if (item_type == "command_execution") return started ? exec_start(event, item) : exec_end(event, item);
    if (item_type == "file_change") {
      return started ? file_change_start(event, item) : file_change_end(event, item);
    }
    if (item_type == "agent_message") {
      const std::string text(strip_text(item.string_field("text")));
      return text.empty() ? "" : render_block({text});
    }
    return "";  // reasoning, todo lists and the like are not shown
  }
  // Codex reports a failed model call with these two events and exits 1;
  // their message is the only explanation the user gets.
  if (type == "error") {
    const std::string message(strip_text(event.string_field("message")));
    return render_block({"[error] " + (message.empty() ? std::string("Codex reported an error") : message)});
  }
  // The message comes from the nested error object, e.g. {"message": "rate limit"} gives "[error]
  // Codex turn failed: rate limit".
  if (type == "turn.failed") {
    const EventValue* error = event.get("error");
    const std::string message(
        error != nullptr && error->is_object() ? strip_text(string_member(error->container, "message")) : "");
    return render_block({"[error] Codex turn failed" + (message.empty() ? std::string() : ": " + message)});
  }
  // Any other type, an empty one included, is shown as skipped rather than dropped silently.
  return render_block(
      {"[system] Skipped unsupported Codex JSON event type: " + (type.empty() ? std::string("unknown") : type)});
}

std::string CodexJsonLineParser::exec_start(const EventMembers& event, const EventMembers& item) {
  const std::string id = item.first_present_text({"id"});
  const std::string command = command_text(item);
  const std::string start_time = event_time(event);
  // The monotonic counter stored here lets exec_end measure the duration on the runner's own clock
  // instead of from timestamps.
  const PendingTool started{id, "exec", start_time, Json{{"command", command}}, clock_.monotonic_seconds()};
  recorder_.remember(started);
  if (tracing()) trace_tool_start(started, command_summary(unwrap_command(command)));
  // The shown command is a one-line excerpt with 1000 as its limit; the trace keeps the full
  // command.
  return render_block({"[tool:start] exec " + shown_id(id), "  command: " + one_line_excerpt(command, 1000)});
}

std::string CodexJsonLineParser::exec_end(const EventMembers& event, const EventMembers& item) {
  const std::string id = item.first_present_text({"id"});
  // take removes the pending entry. An end without a start uses its own end time as the start and
  // reports a duration of 0.
  const std::optional<PendingTool> pending = recorder_.take(id);
  const std::string end_time = event_time(event);
  const std::string start_time = pending ? pending->start_time : end_time;
  const std::int64_t duration = duration_since(pending, end_time);
  std::string command = command_text(item);
  // A completed item without a command falls back to the command remembered at start.
  if (command.empty() && pending && pending->tool_input.is_object()) {
    command = string_member(pending->tool_input, "command");
  }
  const Json return_code = item.json_field("exit_code");
  const std::string status = exec_status(item);
  const EventValue* output_field = item.get("aggregated_output");
  const std::string output =
      output_field == nullptr || output_field->is_null() ? "" : event_value_text(*output_field);
  if (tracing()) trace_exec_end({id, status, return_code, start_time, end_time, duration}, command, output);

  // rc is printed only for an integer exit code; anything else shows "unknown".
  const std::string rc = return_code.is_number_integer() ? dumps(return_code) : "unknown";
  std::vector<std::string> lines{
      fmt::format("[tool:end] exec {} {} in {}ms rc={}", shown_id(id), status, duration, rc)};
  for (std::string& line : output_excerpt_lines(output, "stdout")) lines.push_back(std::move(line));
  return render_block(lines);
}

void CodexJsonLineParser::trace_exec_end(const EndedTool& ended, const std::string& command,
                                         const std::string& output) {
  const auto& [id, status, return_code, start_time, end_time, duration] = ended;
  const std::string unwrapped = unwrap_command(command);
  const Json input{{"command", command}};
  // "runner_clock" marks durations measured by this process rather than taken from event times.
  TraceLine call = recorder_.tool_call_end(ended, "exec", &input, "runner_clock");
  call.add_json("return_code", return_code);
  call.add("summary", command_summary(unwrapped));
  recorder_.write(std::move(call), "high");

  // The shell record sits beside the tool call record and holds both the raw command and the
  // unwrapped command, along with its kind and remote.
  TraceLine shell = shell_command_end(ended, command, unwrapped);
  shell.add("duration_source", "runner_clock");
  shell.add_json("return_code", return_code);
  shell.add("status", status);
  shell.add("stdout_excerpt", trace_output_excerpt(output));
  recorder_.write(std::move(shell), "high");

  // Read events are derived from the unwrapped command text, not from what the command actually
  // touched.
  write_read_events(unwrapped, id, start_time, end_time, duration, status);
}

void CodexJsonLineParser::trace_tool_start(const PendingTool& started, const std::optional<std::string>& summary) {
  TraceLine trace = recorder_.tool_call_start(started);
  if (summary) trace.add("summary", *summary);
  recorder_.write(std::move(trace), "high");
}

TraceLine CodexJsonLineParser::shell_command_end(const EndedTool& ended, const std::string& command,
                                                 const std::string& unwrapped) const {
  TraceLine shell = recorder_.new_event("command", "end");
  shell.add("tool_use_id", ended.id);
  shell.add("command", unwrapped);
  shell.add("raw_command", command);
  shell.add("shell", command_shell(command));
  shell.add("command_kind", classify_command_kind(unwrapped));
  shell.add("remote", extract_remote(unwrapped));
  shell.add("start_time", ended.start_time);
  shell.add("end_time", ended.end_time);
  shell.add("duration_ms", ended.duration_ms);
  return shell;
}

void CodexJsonLineParser::write_read_events(const std::string& command, const std::string& tool_use_id,
                                            const std::string& start_time, const std::string& end_time,
                                            std::int64_t duration_ms, const std::string& status) {
  for (const std::string& raw : command_read_paths(command)) {
    const auto resolved = paths_.resolve(raw);
    // Paths that do not resolve are skipped without a record.
    if (!resolved) continue;
    const std::string shown = paths_.display(*resolved);
    const ReadPathClass path_class = classify_read_path(shown);
    TraceLine read = recorder_.new_event("file_access", "end");
    read.add("tool_use_id", tool_use_id);
    read.add("action", "read");
    read.add("path", shown);
    read.add("path_class", path_class.path_class);
    read.add("skill_name", path_class.skill_name);
    read.add("start_time", start_time);
    read.add("end_time", end_time);
    read.add("duration_ms", duration_ms);
    read.add("duration_source", "runner_clock");
    read.add("status", status);
    std::optional<std::uintmax_t> bytes;
    std::error_code error;
    // The size is taken only for regular files; an error leaves bytes unset instead of failing the
    // event.
    if (fs::is_regular_file(*resolved, error)) {
      const auto size = fs::file_size(*resolved, error);
      if (!error) bytes = size;
    }
    recorder_.add_tail(read, "medium");
    if (bytes) read.add("bytes", static_cast<std::int64_t>(*bytes));
    // Unlike the other records, file reads go through write_once.
    recorder_.write_once(std::move(read));
  }
}

std::string CodexJsonLineParser::file_change_start(const EventMembers& event, const EventMembers& item) {
  const std::string id = item.first_present_text({"id"});
  const Json changes = changes_of(item);
  const std::string start_time = event_time(event);
  // Same pattern as exec_start; the remembered input holds the change list, so the end can fall
  // back to it.
  const PendingTool started{id, "file_change", start_time, Json{{"changes", changes}}, clock_.monotonic_seconds()};
  recorder_.remember(started);
  const std::string summary = changes_summary(changes);
  if (tracing()) trace_tool_start(started, summary);

  return render_block({"[tool:start] file_change " + shown_id(id), "  changes: " + summary});
}

std::string CodexJsonLineParser::file_change_end(const EventMembers& event, const EventMembers& item) {
  const std::string id = item.first_present_text({"id"});
  const std::optional<PendingTool> pending = recorder_.take(id);
  const std::string end_time = event_time(event);
  const std::string start_time = pending ? pending->start_time : end_time;
  const std::int64_t duration = duration_since(pending, end_time);
  Json changes = changes_of(item);
  // A completed item with no changes reuses the list remembered at start.
  if (changes.empty() && pending && pending->tool_input.is_object() && pending->tool_input.contains("changes")) {
    changes = pending->tool_input["changes"];
  }
  std::string status = item.first_present_text({"status"});
  // A missing status or "completed" is normalized to "ok"; any other status is kept.
  if (status.empty() || status == "completed") status = "ok";
  const std::string summary = changes_summary(changes);
  // File changes carry no return code, so the trace gets null and the shown line prints
  // rc=unknown.
  if (tracing()) trace_file_change_end({id, status, nullptr, start_time, end_time, duration}, changes, summary);
  return render_block({fmt::format("[tool:end] file_change {} {} in {}ms rc=unknown", shown_id(id), status, duration),
                       "  changes: " + summary});
}

void CodexJsonLineParser::trace_file_change_end(const EndedTool& ended, const Json& changes,
                                                const std::string& summary) {
  const auto& [id, status, return_code, start_time, end_time, duration] = ended;
  const Json input{{"changes", changes}};
  TraceLine call = recorder_.tool_call_end(ended, "file_change", &input, "runner_clock");
  call.add("summary", summary);
  recorder_.write(std::move(call), "high");

  // One edit record is written per change object with a non-empty path; other entries are skipped.
  for (const Json& change : changes) {
    if (!change.is_object()) continue;
    const std::string raw_path = string_member(change, "path");
    if (raw_path.empty()) continue;
    const std::string shown = paths_.display_or_raw(raw_path);
    const std::string kind = string_member(change, "kind");
    TraceLine edit = recorder_.new_event("edit", "end");
    edit.add("tool_use_id", id);
    edit.add("path", shown);
    edit.add("edit_kind", classify_edit_path(shown));
    edit.add("change_kind", kind.empty() ? "unknown" : kind);
    edit.add("start_time", start_time);
    edit.add("end_time", end_time);
    edit.add("duration_ms", duration);
    edit.add("duration_source", "runner_clock");
    edit.add("status", status);
    recorder_.write(std::move(edit), "high");
  }
}

std::string CodexJsonLineParser::generic_start(const EventMembers& event) {
  // The id is the first present of three member names, and the tool the first of three others.
  const std::string id = event.first_present_text({"tool_use_id", "id", "call_id"});
  std::string tool = event.first_present_text({"tool", "tool_name", "name"});
  if (tool.empty()) tool = "unknown";
  const std::string start_time = event_time(event);
  // No monotonic counter is stored, so a generic end measures its duration from timestamps only.
  const PendingTool started{id, tool, start_time, nullptr, std::nullopt};
  recorder_.remember(started);
  if (tracing()) trace_tool_start(started, std::nullopt);

  return render_block({fmt::format("[tool:start] {} {}", tool, shown_id(id))});
}

std::string CodexJsonLineParser::generic_end(const EventMembers& event) {
  const std::string id = event.first_present_text({"tool_use_id", "id", "call_id"});
  const std::optional<PendingTool> pending = recorder_.take(id);
  std::string tool = event.first_present_text({"tool", "tool_name", "name"});
  if (tool.empty()) tool = pending ? pending->tool : "unknown";
  const std::string end_time = event_time(event);
  const std::string start_time = pending ? pending->start_time : end_time;
  // Computed directly from the timestamps; without a matching start the duration is 0.
  const std::int64_t duration = pending ? timestamp_difference_ms(start_time, end_time) : 0;
  const EventValue* status_field = event.first_present({"status", "result", "outcome"});
  const std::string status = status_field == nullptr ? "unknown" : event_value_text(*status_field);
  const EventValue* code_field = event.first_present({"return_code", "exit_code", "exitStatus"});
  // The return code keeps its JSON form, or is null when none of the three members is present.
  const Json return_code = code_field == nullptr ? Json(nullptr) : code_field->to_json();
  if (tracing()) trace_generic_end({id, status, return_code, start_time, end_time, duration}, event, tool);

  const std::string rc = code_field == nullptr ? "unknown" : event_value_text(*code_field);
  return render_block({fmt::format("[tool:end] {} {} {} in {}ms rc={}", tool, shown_id(id), status, duration, rc)});
}

void CodexJsonLineParser::trace_generic_end(const EndedTool& ended, const EventMembers& event, const std::string& tool) {
  TraceLine call = recorder_.tool_call_end(ended, tool, nullptr, kSource);
  call.add_json("return_code", ended.return_code);
  recorder_.write(std::move(call), "high");

  // Only shell-like tool names get a shell record. The command comes from "command" or else "cmd"
  // of an object input, or from the input's text when it is not an object.
  if (std::find(std::begin(kShellTools), std::end(kShellTools), tool) != std::end(kShellTools)) {
    const EventValue* input = event.first_present({"tool_input", "input"});
    std::string command;
    if (input != nullptr && input->is_object()) {
      command = string_member(input->container, "command");
      if (command.empty()) command = string_member(input->container, "cmd");
    } else if (input != nullptr) {
      command = event_value_text(*input);
    }
    // Without a command text no shell record is written.
    if (!command.empty()) {
      TraceLine shell = shell_command_end(ended, command, unwrap_command(command));
      shell.add_json("return_code", ended.return_code);
      shell.add("status", ended.status);
      recorder_.write(std::move(shell), "high");
    }
  }
}

void CodexJsonLineParser::flush() {
  // Tools started but never ended are closed with status "unknown", the current time as end and
  // duration 0, so every start in the trace has an end.
  for (const PendingTool& tool : recorder_.take_all()) {
    const EndedTool unended{tool.tool_use_id, "unknown", nullptr, tool.start_time, clock_.utc_now(), 0};
    recorder_.write(recorder_.tool_call_end(unended, tool.tool, nullptr, kSource), "medium");
  }
  recorder_.flush();
}

std::string CodexJsonLineParser::event_time(const EventMembers& event) const {
  // The first non-empty time member is used; with none, the current UTC time.
  std::string time = event.first_text({"timestamp", "time", "end_time", "start_time"});
  return time.empty() ? clock_.utc_now() : time;
}

std::int64_t CodexJsonLineParser::duration_since(const std::optional<PendingTool>& pending,
                                                 const std::string& end_time) const {
  if (!pending) return 0;
  if (pending->start_counter) {
    // E.g. a start counter of 10.0 and a current reading of 12.3456 give 2345 ms; fractions are
    // truncated and a non-positive difference becomes 0.
    const double elapsed_ms = (clock_.monotonic_seconds() - *pending->start_counter) * 1000.0;
    return elapsed_ms > 0 ? static_cast<std::int64_t>(elapsed_ms) : 0;
  }
  return timestamp_difference_ms(pending->start_time, end_time);
}

std::string CodexJsonLineParser::changes_summary(const Json& changes) const {
  // An empty list is summarized as "file change".
  if (changes.empty()) return "file change";
  std::string summary;
  std::size_t shown = 0;
  for (const Json& change : changes) {
    // At most three changes are listed; e.g. five changes give three entries followed by ", ... 2
    // more".
    if (shown == 3) break;
    std::string kind;
    std::string path;
    if (change.is_object()) {
      kind = string_member(change, "kind");
      path = string_member(change, "path");
    }
    if (!summary.empty()) summary += ", ";
    // A non-object change, or one missing members, shows as "change unknown".
    summary += (kind.empty() ? "change" : kind) + " " + (path.empty() ? "unknown" : paths_.display_or_raw(path));
    ++shown;
  }
  if (changes.size() > 3) summary += fmt::format(", ... {} more", changes.size() - 3);
  return summary;
}

CodexJsonOutputFilter::CodexJsonOutputFilter(std::optional<fs::path> trace_path, std::string run_id,
                                             std::string workspace_root, CodexStreamClock clock)
    : parser_(std::move(trace_path), std::move(run_id), std::move(workspace_root), std::move(clock)) {}

std::string CodexJsonOutputFilter::feed(std::string_view text, bool flush) {
  // Each line the splitter yields goes through parse_line, and the returned texts make up what is
  // shown.
  std::string shown =
      lines_.feed(text, flush, [this](std::string_view line) { return parser_.parse_line(line); });
  // Pending tools are closed only on the final flush, since their ends could still arrive in later
  // text.
  if (flush) parser_.flush();
  // The trace is flushed on every call, so records reach the file as the stream goes.
  parser_.flush_trace();
  return shown;
}

}  // namespace opforge
