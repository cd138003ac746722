/*
 * Reads a run's JSON Lines trace and writes a summary beside it. write_tool_trace_summary ensures
 * the trace file exists and parses each non-blank line, keeping only objects. It builds the
 * summary from the capabilities found, event counts, duration totals, the slowest operations and
 * evidence gaps, then writes it to the path trace_summary_path gives. Parse failures and other
 * exceptions come back as a single warning string instead of propagating; an empty list means
 * success.
 */
#include "opforge/trace/trace_summary.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unique_fd.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_numbers.hpp"

namespace opforge {
namespace {

// Producers in the order that decides a trace's primary source.
constexpr std::array<const char*, 7> kSourcePriority = {
    "codex_native_json", "codex_posttooluse", "hook_clock_join", "show_output_parser",
    "codex_hook",        "opencode_hook",     "runner",
};

// At most this many entries appear in top_slow_operations.
constexpr std::size_t kTopSlowLimit = 10;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the reader of a warning needs only the part after it.
std::string parser_message(const std::string& message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) return message.substr(end + 2);
  }
  return message;
}

// The field as non-empty text, else absent.
std::optional<std::string> text_field(const Json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  // Empty text counts as absent, so callers that use value_or fall back for it too.
  if (text.empty()) return std::nullopt;
  return text;
}

bool field_equals(const Json& event, const char* key, std::string_view value) {
  const auto text = text_field(event, key);
  return text && *text == value;
}

// The field itself unless it is missing, null or empty text.
Json field_or(const Json& event, const char* key, const Json& fallback) {
  const auto found = event.find(key);
  if (found == event.end() || found->is_null()) return fallback;
  // Other values such as false or 0 are returned as they are; only null, missing and empty text
  // fall back.
  if (found->is_string() && found->get_ref<const std::string&>().empty()) return fallback;
  return *found;
}

const Json* number_field(const Json& event, const char* key) {
  const auto found = event.find(key);
  // Returns a pointer into the event, which is valid only while that event lives.
  if (found == event.end() || !found->is_number()) return nullptr;
  return &*found;
}

// A numeric duration in whole milliseconds (fractions cut off), else 0.
std::int64_t whole_ms(const Json& event) {
  const Json* value = number_field(event, "duration_ms");
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    // An unsigned value above INT64_MAX is held at INT64_MAX instead of wrapping to a negative
    // number.
    if (value->is_number_unsigned()) {
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    }
    return value->get<std::int64_t>();
  }
  const double ms = value->get<double>();
  // Infinities and NaN give 0 rather than being clamped. Example: 12.9 gives 12 and -3.7 gives -3.
  if (!std::isfinite(ms)) return 0;
  return clamped_integer(ms);
}

bool has_positive_duration(const Json& event) {
  const Json* value = number_field(event, "duration_ms");
  // Every numeric kind is compared as a double, so a fractional 0.5 counts as positive even though
  // whole_ms turns it into 0.
  return value != nullptr && value->get<double>() > 0;
}

bool has_nonzero_duration(const Json& event) {
  const auto found = event.find("duration_ms");
  // This test is looser than has_positive_duration. Negative numbers, true, and any non-numeric
  // value such as text all count as nonzero, so duration_quality can count a source for an event
  // it does not count as having a duration.
  if (found == event.end() || found->is_null()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  return true;
}

// Python's round(value, 1): printf rounds the exact binary value, ties to
// even, which is what Python does.
double round_one_decimal(double value) {
  char text[64];
  // Example: 66.66666 prints as "66.7" and reads back as 66.7. The exact tie 0.25 prints as "0.2".
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

struct Capabilities {
  bool agent_invocation = false;
  bool pre_tool_events = false;
  bool tool_completion_events = false;
  bool command_events = false;
  bool file_access_events = false;
  bool edit_events = false;
};

Capabilities find_capabilities(const std::vector<Json>& events) {
  Capabilities found;
  for (const Json& event : events) {
    // A missing or non-text type becomes empty text and matches no category.
    const std::string type = text_field(event, "type").value_or("");
    const bool tool = type == "tool_call";
    const bool command = type == "command";
    const bool read = type == "file_access";
    const bool edit = type == "edit";
    if (type == "agent_invocation") found.agent_invocation = true;
    if (command) found.command_events = true;
    if (read) found.file_access_events = true;
    if (edit) found.edit_events = true;
    if (tool || command) {
      const auto code = event.find("return_code");
      // A tool call or command counts as completed when its phase is "end" or it carries a
      // non-null return code.
      if (field_equals(event, "phase", "end") || (code != event.end() && !code->is_null())) {
        found.tool_completion_events = true;
      }
    }
    if (tool || command || read || edit) {
      // Commands, file accesses and edits count as pre-tool evidence in any phase, but tool calls
      // only in the "start" or "instant" phase.
      if (!tool || field_equals(event, "phase", "start") || field_equals(event, "phase", "instant")) {
        found.pre_tool_events = true;
      }
    }
  }
  return found;
}

std::string capability_label(const Capabilities& capabilities) {
  // Checked from the strongest capability down, so completion events outrank pre-tool events,
  // which outrank a bare invocation.
  if (capabilities.tool_completion_events) return "tool_completion_events";
  if (capabilities.pre_tool_events) return "pre_tool_events";
  if (capabilities.agent_invocation) return "agent_invocation_only";
  return "disabled";
}

std::string primary_source(const std::vector<Json>& events) {
  if (events.empty()) return "unknown";
  // Priority order decides, not event order: one codex_native_json event outranks many runner
  // events. A source outside the list never becomes primary.
  for (const char* source : kSourcePriority) {
    for (const Json& event : events) {
      if (field_equals(event, "source", source)) return source;
    }
  }
  return "unknown";
}

Json evidence_gaps(const Capabilities& capabilities) {
  Json gaps = Json::array();
  // Command and file-access flags raise no gap of their own; only these four capabilities do.
  if (!capabilities.agent_invocation) {
    gaps.push_back("No agent invocation event was available; agent runtime attribution may be missing.");
  }
  if (!capabilities.pre_tool_events) {
    gaps.push_back("No pre-tool events were available; command, file, and edit attribution is limited.");
  }
  if (!capabilities.tool_completion_events) {
    gaps.push_back(
        "No tool completion events were available; per-tool duration and return-code evidence is incomplete.");
  }
  if (!capabilities.edit_events) {
    gaps.push_back("No edit events were available; edit attribution is incomplete.");
  }
  return gaps;
}

// Adds `amount` to `key`, keeping keys in order of first occurrence.
void add_count(std::vector<std::pair<std::string, std::int64_t>>& counts, const std::string& key,
               std::int64_t amount) {
  // A linear lookup keeps totals in first-seen order, which the stable sorts that follow rely on
  // for ties.
  const auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto& entry) { return entry.first == key; });
  if (found == counts.end()) {
    counts.emplace_back(key, amount);
  } else {
    // Saturating, so very large durations hold the total at the limit instead of overflowing it.
    found->second = saturating_add(found->second, amount);
  }
}

Json time_by_category(const std::vector<Json>& events) {
  std::vector<std::pair<std::string, std::int64_t>> totals;
  for (const Json& event : events) {
    // Only positive durations are added, so a negative value can never lower a total.
    if (!has_positive_duration(event)) continue;
    const std::string category =
        text_field(event, "command_kind").value_or(text_field(event, "type").value_or("unknown"));
    add_count(totals, category, whole_ms(event));
  }
  // Orders categories by descending total, with equal totals kept in first-seen order, before they
  // go into the object.
  std::stable_sort(totals.begin(), totals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json object = Json::object();
  for (const auto& [category, total] : totals) object[category] = total;
  return object;
}

Json top_slow_operations(const std::vector<Json>& events) {
  std::vector<std::pair<std::int64_t, const Json*>> ranked;
  ranked.reserve(events.size());
  // Every event is ranked, including events without a duration, which rank as 0.
  for (const Json& event : events) ranked.emplace_back(whole_ms(event), &event);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json operations = Json::array();
  for (std::size_t i = 0; i < ranked.size() && i < kTopSlowLimit; ++i) {
    const auto& [duration, event] = ranked[i];
    // Only an exact 0 is skipped, and a skipped entry still uses one of the kTopSlowLimit slots.
    if (duration == 0) continue;
    Json entry = Json::object();
    entry["type"] = field_or(*event, "type", "unknown");
    entry["tool"] = field_or(*event, "tool", "");
    entry["command_kind"] = field_or(*event, "command_kind", "");
    // The command text is preferred as the summary, then the summary field, then empty text.
    entry["summary"] = field_or(*event, "command", field_or(*event, "summary", ""));
    entry["duration_ms"] = duration;
    entry["status"] = field_or(*event, "status", "");
    const auto code = event->find("return_code");
    // The return code is copied as stored, including null or non-numeric values; only a missing
    // key becomes null.
    entry["return_code"] = code == event->end() ? Json(nullptr) : *code;
    operations.push_back(std::move(entry));
  }
  return operations;
}

Json duration_quality(const std::vector<Json>& events) {
  std::int64_t with_duration = 0;
  std::vector<std::pair<std::string, std::int64_t>> sources;
  for (const Json& event : events) {
    if (has_positive_duration(event)) ++with_duration;
    if (has_nonzero_duration(event)) {
      add_count(sources, text_field(event, "duration_source").value_or("unknown"), 1);
    }
  }
  const auto total = static_cast<std::int64_t>(events.size());
  Json source_counts = Json::object();
  for (const auto& [source, count] : sources) source_counts[source] = count;
  // Example: 3 of 8 events with positive durations gives 37.5, and an empty trace gives 0.0.
  const double coverage =
      events.empty() ? 0.0
                     : round_one_decimal(static_cast<double>(with_duration) /
                                         static_cast<double>(std::max<std::int64_t>(total, 1)) * 100.0);
  Json quality = Json::object();
  quality["events_with_duration"] = with_duration;
  quality["events_without_duration"] = total - with_duration;
  quality["duration_sources"] = std::move(source_counts);
  quality["duration_coverage_pct"] = coverage;
  return quality;
}

Json event_counts(const std::vector<Json>& events) {
  Json counts = Json::object();
  // The total counts every object event, while types outside these five appear only in the total.
  counts["total"] = events.size();
  for (const char* type : {"agent_invocation", "tool_call", "file_access", "command", "edit"}) {
    counts[type] = std::count_if(events.begin(), events.end(),
                                 [&](const Json& event) { return field_equals(event, "type", type); });
  }
  return counts;
}

std::string directory_text(const fs::path& trace_path) {
  // A bare file name has no parent, so the warning shows "." for it.
  return trace_path.has_parent_path() ? display_path(trace_path.parent_path()) : ".";
}

}  // namespace

std::vector<Json> read_trace_events(const fs::path& trace_path) {
  return parse_trace_events(read_text_file(trace_path));
}

std::vector<Json> parse_trace_events(std::string_view text) {
  std::vector<Json> events;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // A final line with no line feed runs to the end of the text.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank lines are still numbered, so reported line numbers match the file.
    ++line_number;
    const std::string line(trim_blanks(text.substr(start, end - start)));
    start = end + 1;
    if (line.empty()) continue;
    Json value;
    try {
      value = parse_json(line);
    } catch (const ValueError& error) {
      // The first bad line aborts the whole read, and events parsed before it are discarded.
      throw TraceParseError(
          fmt::format("invalid JSON on line {}: {}", line_number, parser_message(error.what())));
    }
    // Valid JSON that is not an object, such as a bare number, is dropped without a warning.
    if (value.is_object()) events.push_back(std::move(value));
  }
  return events;
}

void ensure_trace_file(const fs::path& trace_path) {
  if (trace_path.has_parent_path()) fs::create_directories(trace_path.parent_path());
  if (fs::exists(trace_path)) return;
  // O_APPEND without O_TRUNC: a writer that got there first keeps its lines.
  const UniqueFd fd(::open(trace_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  // The descriptor is needed only to create the file; UniqueFd closes it on scope exit.
  if (!fd.valid()) {
    throw RuntimeError(fmt::format("Unable to create {}: {}", display_path(trace_path),
                                   std::strerror(errno)));
  }
}

Json build_tool_trace_summary(const std::vector<Json>& events, const fs::path& trace_path,
                              std::string_view command_kind,
                              const std::optional<fs::path>& show_output_path) {
  const Capabilities capabilities = find_capabilities(events);

  Json capability_flags = Json::object();
  capability_flags["agent_invocation"] = capabilities.agent_invocation;
  capability_flags["pre_tool_events"] = capabilities.pre_tool_events;
  capability_flags["tool_completion_events"] = capabilities.tool_completion_events;
  capability_flags["command_events"] = capabilities.command_events;
  capability_flags["file_access_events"] = capabilities.file_access_events;
  capability_flags["edit_events"] = capabilities.edit_events;

  Json paths = Json::object();
  paths["trace"] = display_path(trace_path);
  paths["summary"] = display_path(trace_summary_path(trace_path));
  if (show_output_path) paths["show_output"] = display_path(*show_output_path);

  Json summary = Json::object();
  // The run id is the name of the trace's directory, which matches the run-id directory that
  // build_tool_trace_env places the trace in.
  summary["run_id"] = trace_path.parent_path().filename().string();
  summary["command_kind"] = std::string(command_kind);
  // Enabled means at least one object event was read, so an existing but empty trace reports
  // false.
  summary["tool_trace_enabled"] = !events.empty();
  summary["tool_trace_capability"] = capability_label(capabilities);
  summary["tool_trace_source"] = primary_source(events);
  summary["capabilities"] = std::move(capability_flags);
  summary["paths"] = std::move(paths);
  summary["event_counts"] = event_counts(events);
  summary["time_ms_by_category"] = time_by_category(events);
  summary["top_slow_operations"] = top_slow_operations(events);
  summary["duration_quality"] = duration_quality(events);
  summary["evidence_gaps"] = evidence_gaps(capabilities);
  return summary;
}

std::vector<std::string> write_tool_trace_summary(const fs::path& trace_path,
                                                  std::string_view command_kind,
                                                  const std::optional<fs::path>& show_output_path) {
  const auto write_failure = [&](const char* error) {
    return std::vector<std::string>{fmt::format("Failed to write tool trace summary under {}: {}",
                                                directory_text(trace_path), error)};
  };
  try {
    // Creating the file first means a run that wrote no trace still gets a summary, with every
    // evidence gap listed.
    ensure_trace_file(trace_path);
    const std::vector<Json> events = read_trace_events(trace_path);
    const Json summary = build_tool_trace_summary(events, trace_path, command_kind, show_output_path);
    write_file_atomically(trace_summary_path(trace_path), dumps_state_file(summary));
  } catch (const TraceParseError& error) {
    return {fmt::format("Failed to parse tool trace at {}: {}", display_path(trace_path), error.what())};
  } catch (const std::exception& error) {
    return write_failure(error.what());
  }
  return {};
}

}  // namespace opforge
