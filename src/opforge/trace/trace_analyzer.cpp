/*
 * Reads a JSON-lines trace of agent events and turns it into a JSON summary text of counts,
 * failures, slow operations, file reads, findings and evidence gaps. `LineFeeder` splits incoming
 * text into lines, skips overlong ones and parses each with a `JsonEventReader`; each line that
 * parses as an object is passed to `Analysis::add`. `add` dispatches by event type to counters and
 * maps, without ever building an event as a JSON tree. `Analysis::finish` assembles the summary
 * and writes it member by member, so the failures list is written straight from `failures_`.
 * `build_trace_analysis` streams a file in 1 MiB chunks, carrying an unfinished line into the next
 * chunk. `analyze_trace` turns errors into one message and writes the summary atomically.
 */
#include "opforge/trace/trace_analyzer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <unordered_map>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_event_reader.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/trace/trace_analyzer_event.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_numbers.hpp"
#include "opforge/trace/trace_summary.hpp"

namespace opforge {
namespace {

// ---------------------------------------------------------------------------
// Reading: each line goes through a JsonEventReader that keeps only the
// top-level fields the analysis looks at, so no event is ever built as a
// JSON tree.

using namespace trace_analysis;  // NOLINT(google-build-using-namespace): this file's own records

std::string parser_message(const std::string& message) {
  // Drops the library's bracketed error tag, e.g. "[json.exception.parse_error.101] syntax error"
  // becomes "syntax error"; a message without "] " stays whole.
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) return message.substr(end + 2);
  }
  return message;
}

// ---------------------------------------------------------------------------
// Field rules.

// A numeric duration as whole milliseconds, else 0.
std::int64_t whole_ms(const Field& field) {
  const EventValue* value = field.value();
  if (value == nullptr) return 0;
  switch (value->kind) {
    case Field::Kind::integer: return value->integer;
    case Field::Kind::unsigned_integer:
      // An unsigned value above the int64 maximum saturates at that maximum; a non-finite float,
      // text, boolean or null counts as 0 ms.
      return value->unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(value->unsigned_integer);
    case Field::Kind::floating:
      if (!std::isfinite(value->floating)) return 0;
      return clamped_integer(value->floating);
    default: return 0;
  }
}

// Present, not null and not a numeric (or false) zero.
bool present_and_nonzero(const Field& field) {
  // A boolean counts by its value; text and any other non-number kind count as nonzero.
  if (!field.present()) return false;
  if (field.is_number()) return field.number() != 0;
  if (field.is(Field::Kind::boolean)) return field.value()->boolean;
  return true;
}

// int(value) as Python would read it, or absent.
std::optional<long long> read_integer(const Field& field) {
  const EventValue* held = field.value();
  if (held == nullptr) return std::nullopt;
  switch (held->kind) {
    case Field::Kind::boolean: return held->boolean ? 1 : 0;
    case Field::Kind::integer: return held->integer;
    case Field::Kind::unsigned_integer:
      return static_cast<long long>(
          std::min<std::uint64_t>(held->unsigned_integer, std::numeric_limits<long long>::max()));
    case Field::Kind::floating:
      if (!std::isfinite(held->floating)) return std::nullopt;
      return clamped_integer(held->floating);
    case Field::Kind::text: {
      std::string_view text = held->text;
      text = trim_blanks(text);
      bool negative = false;
      // A leading sign is taken once after trimming, so "-5" gives -5 and "--5" is rejected.
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      // Underscores are accepted only between digits, as in "1_000" (1000); "_1", "1_" and "1__0"
      // give absent.
      if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
      long long value = 0;
      bool previous_underscore = false;
      for (const char c : text) {
        if (c == '_') {
          if (previous_underscore) return std::nullopt;
          previous_underscore = true;
          continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        previous_underscore = false;
        // value * 10 + digit would exceed the maximum exactly when value > (max - digit) / 10, so
        // the check never overflows. Past that, the value saturates and the later digits are
        // ignored.
        if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
          value = std::numeric_limits<long long>::max();  // only zero versus non-zero matters
        } else {
          value = value * 10 + (c - '0');
        }
      }
      // Only 0 maps to 0, so the saturated -max keeps nonzero inputs nonzero.
      return negative ? -value : value;
    }
    default: return std::nullopt;
  }
}

bool is_skill_script_path(std::string_view path) {
  std::string normalized(path);
  // Backslashes become slashes and leading "./" are stripped, so
  // ".\\.codex\\skills\\x\\scripts\\run.py" matches; "skills/x/run.py" does not, as it lacks
  // "/scripts/".
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  std::string_view view = normalized;
  while (view.starts_with("./")) view.remove_prefix(2);
  const bool staged = view.starts_with(".codex/skills/") || view.starts_with(".opencode/skills/") ||
                      view.starts_with("skills/");
  return staged && view.find("/scripts/") != std::string_view::npos && path.ends_with(".py");
}

std::string kind_or_unknown(const Event& event) {
  // A missing or non-text kind is grouped under "unknown" in every per-kind count.
  const Field& kind = event[FieldId::command_kind];
  return kind.is_text() ? kind.text() : "unknown";
}

// ---------------------------------------------------------------------------
// Accumulation.

struct SlowOperation {
  std::int64_t duration = 0;
  int group = 0;          // commands (0) come before tool events (1)
  // The tool or command count at the time, so of equal durations the earlier event ranks first.
  std::uint64_t order = 0;
  std::string type;
  std::string name;
  std::string status;
};

// Accumulates everything in one pass over the events; `finish` is const, reads only this state,
// and can be called more than once.
class Analysis {
 public:
  void add(const Event& event) {
    // Every parsed object counts in `total_`, whatever its type.
    ++total_;
    const std::string_view type = event.text(FieldId::type);
    const bool is_tool = type == "tool_call";
    // A code_agent tool call counts as an invocation too; its time is added to both
    // "agent_invocation" and "code_agent".
    const bool is_code_agent_tool = is_tool && event.text(FieldId::tool) == "code_agent";
    const bool is_invocation = type == "agent_invocation" || is_code_agent_tool;
    const std::int64_t duration = whole_ms(event[FieldId::duration_ms]);

    // The first event with a non-empty source fixes `source_`; an agent_invocation event without
    // one fixes "agent_invocation". Later events never change it.
    if (!source_decided_) {
      const std::string_view source = event.text(FieldId::source);
      if (!source.empty()) {
        source_ = std::string(source);
        source_decided_ = true;
      } else if (type == "agent_invocation") {
        source_ = "agent_invocation";
        source_decided_ = true;
      }
    }
    if (is_invocation) {
      ++invocations_;
      add_time("agent_invocation", duration);
    }
    if ((type == "tool_call" || type == "command" || type == "agent_invocation") &&
        !present_and_nonzero(event[FieldId::duration_ms])) {
      ++events_missing_duration_;
    }
    if (is_tool) {
      add_tool(event, duration, is_code_agent_tool);
    } else if (type == "command") {
      add_command(event, duration);
    } else if (type == "file_access") {
      add_read(event);
    } else if (type == "edit") {
      ++edits_;
    }
  }

  // The summary text, in the layout of the program's state files.
  std::string finish(const fs::path& trace_path, const fs::path& summary_path) const;

 private:
  void add_tool(const Event& event, std::int64_t duration, bool code_agent) {
    ++tool_events_;
    const Field& tool = event[FieldId::tool];
    ++tool_counts_[tool.is_text() ? tool.text() : "unknown"];
    const std::string_view phase = event.text(FieldId::phase);
    if (phase == "start") pre_tool_events_ = true;
    if (phase == "end" || phase == "instant") tool_completion_events_ = true;
    if (code_agent) add_time("code_agent", duration);
    const bool has_duration = present_and_nonzero(event[FieldId::duration_ms]);
    // A tool event fails when either error or failure_reason is truthy; its return code is not
    // looked at here.
    const bool failed = event[FieldId::error].truthy() || event[FieldId::failure_reason].truthy();
    if (has_duration) ++tool_events_with_duration_;
    if (failed) {
      ++failed_tool_events_;
      if (has_duration) ++failed_tool_events_with_duration_;
    }
    const Field& llm = event[FieldId::llm_duration_ms];
    const Field& own = event[FieldId::duration_ms];
    // Counted only when both durations are nonzero numbers and the LLM part is longer than the
    // whole call.
    if (own.is_number() && llm.is_number() && own.number() != 0 && llm.number() != 0 && llm.number() > own.number()) {
      ++inconsistent_llm_durations_;
    }
    // `tool_events_` was already incremented, so the first tool event has order 1.
    consider_slow(event, duration, 1, tool_events_);
  }

  void add_command(const Event& event, std::int64_t duration) {
    ++commands_;
    const std::string kind = kind_or_unknown(event);
    ++commands_by_kind_[kind];
    add_time(kind, duration);
    const std::string_view command_text = command_text_of(event);

    const Field& return_code = event[FieldId::return_code];
    bool failed = false;
    // A present return code decides alone: one that does not read as an integer, such as "abc",
    // counts as success even when error is set.
    if (return_code.present()) {
      const auto value = read_integer(return_code);
      failed = value && *value != 0;
    } else {
      failed = event[FieldId::error].truthy();
    }
    if (failed) {
      // A failure keeps its command only through its group, so a trace of
      // the same long command failing again and again holds the text once.
      auto group = failed_groups_.find(command_text);
      if (group == failed_groups_.end()) {
        FailedGroup& added = failed_group_order_.emplace_back();
        added.command = std::string(command_text);
        group = failed_groups_.emplace(added.command, failed_group_order_.size() - 1).first;
      }
      FailedGroup& entry = failed_group_order_[group->second];
      ++entry.count;
      // Each failure overwrites the group's return code, so the group reports the most recent one.
      entry.return_code = return_code.to_json();
      const Field& digest = event[FieldId::stderr_digest];
      failures_.push_back(FailedCommand{group->second, kind, entry.return_code,
                                        digest.is_text() ? digest.text() : std::string()});
    }

    const std::string lowered = ascii_lowered(command_text);
    // A command counts as a full msprof benchmark when its text has "msprof" and either its text
    // has "bench", or its kind has "benchmark" or is exactly "remote_bench" (case ignored).
    if (lowered.find("msprof") != std::string::npos) {
      const Field& kind_field = event[FieldId::command_kind];
      const std::string kind_lower = kind_field.is_text() ? ascii_lowered(kind_field.text()) : std::string();
      if (lowered.find("bench") != std::string::npos || kind_lower.find("benchmark") != std::string::npos ||
          kind_lower == "remote_bench") {
        ++msprof_benchmarks_[std::string(command_text)];
        ++msprof_total_;
      }
    }
    consider_slow(event, duration, 0, commands_);
  }

  void add_read(const Event& event) {
    ++reads_;
    const std::string_view path = event.text(FieldId::path);
    // An event without a path still counts in `reads_` but nowhere else.
    if (path.empty()) return;
    if (path.ends_with("SKILL.md")) ++skill_md_reads_;
    // One read can count several times, e.g. a SKILL.md under /references/ adds to both counters.
    if (path.find("/references/") != std::string_view::npos) ++reference_reads_;
    if (is_skill_script_path(path)) {
      ++skill_script_reads_;
      ++skill_script_paths_[std::string(path)];
    }
    ++read_counts_[std::string(path)];
  }

  static std::string_view command_text_of(const Event& event) {
    // The view points into the event, so it is valid only while `event` is; callers copy it before
    // storing.
    if (event[FieldId::command].is_text()) return event[FieldId::command].text();
    if (event[FieldId::summary].is_text()) return event[FieldId::summary].text();
    return {};
  }

  void add_time(const std::string& category, std::int64_t duration) {
    std::int64_t& total = time_by_category_[category];
    // Saturating, so very long durations cap at the int64 maximum instead of wrapping.
    total = saturating_add(total, duration);
  }

  // Keeps at most ten operations, ordered slowest first, then commands before tool events, then
  // earlier events first.
  void consider_slow(const Event& event, std::int64_t duration, int group, std::uint64_t order) {
    constexpr std::size_t kLimit = 10;
    const auto before = [](const SlowOperation& a, std::int64_t d, int g, std::uint64_t o) {
      if (a.duration != d) return a.duration > d;
      if (a.group != g) return a.group < g;
      return a.order < o;
    };
    // When the list is full and its last entry already ranks before the new one, the new one
    // cannot get in, so nothing is built.
    if (slow_.size() == kLimit && before(slow_.back(), duration, group, order)) return;
    SlowOperation operation;
    operation.duration = duration;
    operation.group = group;
    operation.order = order;
    const Field& type = event[FieldId::type];
    operation.type = type.is_text() ? type.text() : "-";
    for (const FieldId id : {FieldId::command, FieldId::command_kind, FieldId::summary, FieldId::tool}) {
      const std::string_view text = event.text(id);
      if (!text.empty()) {
        operation.name = std::string(text);
        break;
      }
    }
    if (event[FieldId::error].truthy() || event[FieldId::failure_reason].truthy()) {
      operation.status = "failed";
    } else if (const auto code = read_integer(event[FieldId::return_code]); code && event[FieldId::return_code].present()) {
      operation.status = *code != 0 ? "failed" : "ok";
    } else {
      operation.status = "-";
    }
    // Inserted before the first entry that does not rank ahead of it. Example: a full list ending
    // in a 50 ms tool event, and a new 50 ms command, which ranks first by group; the command goes
    // in and the tool event is dropped.
    const auto position = std::find_if(slow_.begin(), slow_.end(), [&](const SlowOperation& existing) {
      return !before(existing, duration, group, order);
    });
    slow_.insert(position, std::move(operation));
    if (slow_.size() > kLimit) slow_.pop_back();
  }

  struct FailedGroup {
    // The text each failed command is grouped by; `count` counts its failures.
    std::string command;
    std::uint64_t count = 0;
    Json return_code;
  };

  // One entry of the summary's failures list, small: the command text lives
  // in its group.
  struct FailedCommand {
    std::size_t group = 0;
    std::string kind;
    Json return_code;
    std::string stderr_digest;
  };

  void append_failures(std::string& out, int depth) const;

  std::uint64_t total_ = 0;
  std::uint64_t invocations_ = 0;
  std::uint64_t tool_events_ = 0;
  std::uint64_t commands_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t edits_ = 0;
  bool pre_tool_events_ = false;
  bool tool_completion_events_ = false;
  bool source_decided_ = false;
  std::string source_;
  std::map<std::string, std::uint64_t> tool_counts_;
  std::uint64_t skill_md_reads_ = 0;
  std::uint64_t reference_reads_ = 0;
  std::uint64_t skill_script_reads_ = 0;
  std::map<std::string, std::uint64_t> skill_script_paths_;
  // Unordered for speed; `finish` copies only the paths read more than once into a sorted map.
  std::unordered_map<std::string, std::uint64_t> read_counts_;
  std::map<std::string, std::uint64_t> commands_by_kind_;
  std::vector<FailedCommand> failures_;
  // Keys view the commands of failed_group_order_, whose elements never move.
  std::unordered_map<std::string_view, std::size_t> failed_groups_;
  std::deque<FailedGroup> failed_group_order_;
  std::map<std::string, std::uint64_t> msprof_benchmarks_;
  std::uint64_t msprof_total_ = 0;
  std::map<std::string, std::int64_t> time_by_category_;
  std::vector<SlowOperation> slow_;
  std::uint64_t tool_events_with_duration_ = 0;
  std::uint64_t failed_tool_events_ = 0;
  std::uint64_t failed_tool_events_with_duration_ = 0;
  std::uint64_t events_missing_duration_ = 0;
  std::uint64_t inconsistent_llm_durations_ = 0;
};

template <typename Map>
Json sorted_object(const Map& map) {
  // Copies each key-value pair into a JSON object.
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// The layout of dumps_state_file for a value nested `depth` levels deep: the
// summary is written piece by piece, so its longest list never has to exist
// as one JSON tree beside the text.
void append_nested(std::string& out, const Json& value, int depth) {
  // Each line break is followed by 2 * depth spaces so nested text lines up with its parent.
  for (const char c : dumps_state_file(value)) {
    if (c == '\n') {
      out += '\n';
      out.append(static_cast<std::size_t>(2 * depth), ' ');
    } else {
      out += c;
    }
  }
  // At depth 1, text ending "}\n" becomes "}\n  "; erasing 2 * 1 + 1 = 3 characters leaves "}",
  // which assumes the dump ends in a line break.
  out.erase(out.size() - static_cast<std::size_t>(2 * depth) - 1);  // the final line break
}

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

// Writes `object` member by member at `depth`; `write_member(key, value, out,
// depth)` may write a member's value itself and return true, or leave it to
// the default layout.
template <typename WriteMember>
void append_object(std::string& out, const Json& object, int depth, const WriteMember& write_member) {
  // An empty object is written as "{}" with no inner lines, like `append_failures` does for an
  // empty list.
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, depth + 1);
    append_json_string(out, key, false);
    out += ": ";
    // Members that `write_member` declines are laid out by `append_nested` one level deeper.
    if (!write_member(key, value, out, depth + 1)) append_nested(out, value, depth + 1);
  }
  out += '\n';
  append_indent(out, depth);
  out += '}';
}

void Analysis::append_failures(std::string& out, int depth) const {
  if (failures_.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const FailedCommand& failure : failures_) {
    out += first ? "\n" : ",\n";
    first = false;
    append_indent(out, depth + 1);
    // Each failure's object is rebuilt from its group's text only while writing, so the full list
    // never exists as one JSON tree.
    append_nested(out,
                  Json::object({{"command", failed_group_order_[failure.group].command},
                                {"command_kind", failure.kind},
                                {"return_code", failure.return_code},
                                {"stderr_digest", failure.stderr_digest}}),
                  depth + 1);
  }
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

std::string Analysis::finish(const fs::path& trace_path, const fs::path& summary_path) const {
  const bool has_invocation = invocations_ > 0;
  const bool has_files = reads_ > 0;
  const bool has_commands = commands_ > 0;
  const bool has_edits = edits_ > 0;

  Json capabilities = Json::object();
  capabilities["agent_invocation"] = has_invocation;
  capabilities["pre_tool_events"] = pre_tool_events_;
  capabilities["tool_completion_events"] = tool_completion_events_;
  capabilities["file_access_events"] = has_files;
  capabilities["command_events"] = has_commands;
  capabilities["edit_events"] = has_edits;

  // The label takes the strongest evidence: tool completion, then pre-tool, then invocation, then
  // any file, command or edit event ("partial"); otherwise "disabled".
  std::string label = "disabled";
  if (tool_completion_events_) {
    label = "tool_completion_events";
  } else if (pre_tool_events_) {
    label = "pre_tool_events";
  } else if (has_invocation) {
    label = "agent_invocation";
  } else if (has_files || has_commands || has_edits) {
    label = "partial";
  }
  std::string source = source_;
  // An undecided source falls back to "command_events" when commands were seen, else "unknown".
  if (!source_decided_) source = has_commands ? "command_events" : "unknown";

  Json summary = Json::object();
  // True when any line parsed as an object, even one of an unknown type.
  summary["tool_trace_enabled"] = total_ > 0;
  summary["tool_trace_capability"] = label;
  summary["tool_trace_source"] = source;
  summary["capabilities"] = capabilities;
  summary["paths"] = Json::object({{"trace", display_path(trace_path)}, {"summary_json", display_path(summary_path)}});
  summary["event_counts"] = Json::object({{"total", total_},
                                          {"agent_invocation", invocations_},
                                          {"tool_call", tool_events_},
                                          {"file_access", reads_},
                                          {"command", commands_},
                                          {"edit", edits_}});
  summary["tool_call_counts"] = sorted_object(tool_counts_);

  std::map<std::string, std::uint64_t> repeated_reads;
  std::uint64_t extra_reads = 0;
  for (const auto& [path, count] : read_counts_) {
    if (count > 1) {
      repeated_reads.emplace(path, count);
      // Counts reads beyond the first, e.g. a file read 3 times adds 2.
      extra_reads += count - 1;
    }
  }
  summary["file_access"] = Json::object({{"skill_md_reads", skill_md_reads_},
                                         {"reference_reads", reference_reads_},
                                         {"skill_script_reads", skill_script_reads_},
                                         {"skill_script_read_paths", sorted_object(skill_script_paths_)},
                                         {"repeated_file_reads", sorted_object(repeated_reads)}});

  // Counts every failed command event; `repeated_failure_groups` counts only texts that failed
  // more than once.
  const std::size_t failure_count = failures_.size();
  Json repeated_failures = Json::array();
  for (const auto& group : failed_group_order_) {
    if (group.count > 1) {
      repeated_failures.push_back(
          Json::object({{"command", group.command}, {"count", group.count}, {"return_code", group.return_code}}));
    }
  }
  const std::size_t repeated_failure_groups = repeated_failures.size();
  summary["commands"] = Json::object({{"by_kind", sorted_object(commands_by_kind_)},
                                      {"failures", Json::array()},  // written from failures_ below
                                      {"repeated_failed_commands", std::move(repeated_failures)},
                                      {"full_msprof_benchmark_commands", sorted_object(msprof_benchmarks_)}});
  summary["time_ms_by_category"] = sorted_object(time_by_category_);

  Json slow = Json::array();
  for (const auto& operation : slow_) {
    slow.push_back(Json::object({{"type", operation.type},
                                 {"name", operation.name},
                                 {"duration_ms", operation.duration},
                                 {"status", operation.status}}));
  }
  summary["top_slow_operations"] = std::move(slow);
  summary["duration_quality"] = Json::object({{"tool_events", tool_events_},
                                              {"tool_events_with_duration", tool_events_with_duration_},
                                              {"failed_tool_events", failed_tool_events_},
                                              {"failed_tool_events_with_duration", failed_tool_events_with_duration_},
                                              {"events_missing_duration", events_missing_duration_},
                                              {"inconsistent_llm_duration_count", inconsistent_llm_durations_}});

  Json findings = Json::array();
  const auto finding = [&findings](const char* id, const char* severity, std::string detail) {
    findings.push_back(Json::object({{"id", id}, {"severity", severity}, {"detail", std::move(detail)}}));
  };
  if (skill_script_reads_ > 0) {
    // Severity rises with the count: 1 to 3 script reads warn, 4 or more fail.
    finding("staged_skill_script_reads", skill_script_reads_ > 3 ? "fail" : "warn",
            fmt::format("Detected {} reads of staged skill implementation scripts. These reads should be limited "
                        "to helper debugging, patching, or verification.",
                        skill_script_reads_));
  }
  if (!repeated_reads.empty()) {
    finding("repeated_file_reads", "warn",
            fmt::format("Detected {} repeated reads across {} files.", extra_reads, repeated_reads.size()));
  }
  if (failure_count > 0) {
    finding("failed_commands", "warn", fmt::format("Detected {} failed command events.", failure_count));
  }
  if (repeated_failure_groups > 0) {
    finding("repeated_failed_commands", "warn",
            fmt::format("{} command(s) repeated after identical earlier failure.", repeated_failure_groups));
  }
  if (msprof_total_ > 0) {
    finding("full_msprof_benchmark", "warn",
            fmt::format("Detected {} full msprof benchmark(s) with instrumentation enabled. Full msprof profiling "
                        "adds run-time overhead that distorts wall-time measurements.",
                        msprof_total_));
  }
  summary["findings"] = std::move(findings);

  Json gaps = Json::array();
  if (!has_invocation) gaps.push_back("No agent invocation events detected — agent lifecycle not traced.");
  if (!pre_tool_events_) gaps.push_back("No pre-tool events detected — prompt contents are not captured.");
  if (!tool_completion_events_) {
    gaps.push_back("No tool completion events detected — tool outcomes are not captured.");
  }
  summary["evidence_gaps"] = std::move(gaps);

  std::string text;
  // The outer handler intercepts "commands" and writes that object with this inner one, so only
  // the "failures" member inside "commands" is taken from `failures_`.
  const auto write_failures = [this](const std::string& key, const Json&, std::string& out, int depth) {
    if (key != "failures") return false;
    append_failures(out, depth);
    return true;
  };
  append_object(text, summary, 0, [&](const std::string& key, const Json& value, std::string& out, int depth) {
    if (key != "commands") return false;
    append_object(out, value, depth, write_failures);
    return true;
  });
  // Ends the text with a line break after the closing brace.
  text += '\n';
  return text;
}

// A line longer than this is skipped unread, as the stream filters pass an
// oversized line through: no event we write comes near it, and holding one
// whole would let a single line take the memory.
constexpr std::size_t kLongestTraceLine = std::size_t{1} << 20;

// Feeds complete lines to the analysis; the caller hands text in pieces.
class LineFeeder {
 public:
  // Uses the reader from `field_reader()`, which keeps only the fields the analysis looks at.
  explicit LineFeeder(Analysis& analysis) : analysis_(analysis), reader_(field_reader()) {}

  // Consumes the complete lines of `text` and returns how much was consumed.
  // An unfinished line already too long is consumed too, and the rest of it
  // is skipped as it arrives.
  std::size_t feed(std::string_view text) {
    std::size_t start = 0;
    // The tail of an overlong line can span calls; everything up to and including its newline is
    // dropped.
    if (skipping_) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) return text.size();
      skipping_ = false;
      start = end + 1;
    }
    while (true) {
      const auto end = text.find('\n', start);
      if (end == std::string_view::npos) {
        // A short unfinished line is left for the caller to pass again with more text. A longer
        // one is counted here, because `line` will never see it.
        if (text.size() - start <= kLongestTraceLine) return start;
        ++line_number_;
        skipping_ = true;
        return text.size();
      }
      line(text.substr(start, end - start));
      start = end + 1;
    }
  }

  void finish(std::string_view rest) {
    // Passes a final line that lacks a newline; the rest of an overlong line is not passed.
    if (!skipping_ && !rest.empty()) line(rest);
  }

 private:
  void line(std::string_view text) {
    // Blank and overlong lines still advance `line_number_`, so error messages give the line's
    // real position in the file.
    ++line_number_;
    if (text.size() > kLongestTraceLine) return;
    text = trim_blanks(text);
    if (text.empty()) return;
    const JsonLine read = reader_.read_line(text);
    if (read == JsonLine::not_json) {
      throw TraceParseError(
          fmt::format("invalid JSON on line {}: {}", line_number_, parser_message(json_error_message(text))));
    }
    // Lines that parse but are not objects, such as arrays or numbers, add nothing.
    if (read == JsonLine::object) analysis_.add(Event(reader_));
  }

  Analysis& analysis_;
  JsonEventReader reader_;
  std::uint64_t line_number_ = 0;
  bool skipping_ = false;  // inside a line too long to read
};

struct FileCloser {
  // `unique_ptr` calls its deleter only for a non-null pointer, so `fclose` never gets null.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// For text already in memory: one `feed`, then `finish` with whatever follows the last newline.
std::string build_trace_analysis_from_text(std::string_view text, const fs::path& trace_path,
                                           const fs::path& summary_path) {
  Analysis analysis;
  LineFeeder feeder(analysis);
  const std::size_t consumed = feeder.feed(text);
  feeder.finish(text.substr(consumed));
  return analysis.finish(trace_path, summary_path);
}

std::string build_trace_analysis(const fs::path& trace_path, const fs::path& summary_path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(trace_path.c_str(), "rb"));
  if (!file) {
    // `errno` is read straight after the failed `fopen`; ENOENT becomes FileNotFoundError and any
    // other error a RuntimeError.
    if (errno == ENOENT) throw FileNotFoundError(fmt::format("File does not exist: {}", display_path(trace_path)));
    throw RuntimeError(fmt::format("Unable to read {}: {}", display_path(trace_path), std::strerror(errno)));
  }
  Analysis analysis;
  LineFeeder feeder(analysis);
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string buffer;
  std::size_t pending = 0;  // bytes of an unfinished line at the front of the buffer
  while (true) {
    // A trace can be hundreds of megabytes: Ctrl-C ends the reading at once.
    throw_if_interrupted();
    // Space for one more chunk after the carried bytes. Carried bytes never exceed 1 MiB, because
    // the feeder consumes longer ones, so the buffer stays near 2 MiB.
    buffer.resize(pending + kChunk);
    const std::size_t got = std::fread(buffer.data() + pending, 1, kChunk, file.get());
    // A read of 0 without the error flag is end of file.
    if (got == 0) {
      if (std::ferror(file.get()) != 0) {
        throw RuntimeError(fmt::format("Unable to read {}: {}", display_path(trace_path), std::strerror(errno)));
      }
      break;
    }
    const std::size_t filled = pending + got;
    const std::size_t consumed = feeder.feed(std::string_view(buffer.data(), filled));
    pending = filled - consumed;
    // The unfinished line moves to the front, e.g. filled 1,048,600 and consumed 1,048,000 keep
    // 600 bytes, and the next read appends after them.
    std::memmove(buffer.data(), buffer.data() + consumed, pending);
  }
  // Passes any final line that lacks a newline.
  feeder.finish(std::string_view(buffer.data(), pending));
  return analysis.finish(trace_path, summary_path);
}

std::vector<std::string> analyze_trace(const fs::path& trace_path) {
  const fs::path summary_path = trace_summary_path(trace_path);
  // A bare file name reports "." as its directory.
  const std::string directory = display_path(trace_path.has_parent_path() ? trace_path.parent_path() : fs::path("."));
  std::string text;
  try {
    ensure_trace_file(trace_path);
    // Returns a list of messages, empty on success. A parse error gets its own message; an
    // interrupt propagates; any other error is reported as a failure to write under the directory.
    text = build_trace_analysis(trace_path, summary_path);
  } catch (const TraceParseError& error) {
    return {fmt::format("Failed to parse trace at {}: {}", display_path(trace_path), error.what())};
  } catch (const InterruptedError&) {
    throw;  // the user stopped us; nothing failed to write
  } catch (const std::exception& error) {
    return {fmt::format("Failed to write trace analysis summary under {}: {}", directory, error.what())};
  }
  try {
    write_file_atomically(summary_path, text);
  } catch (const std::exception& error) {
    return {fmt::format("Failed to write trace analysis summary under {}: {}", directory, error.what())};
  }
  return {};
}

}  // namespace opforge
