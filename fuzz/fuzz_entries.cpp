/*
 * Drives each parser entry with a fuzz input. The two stream filters get it in uneven pieces, with
 * a fixed clock and a scratch trace file. The trace and JSON readers get it whole. Each entry
 * catches only the error type its parser raises for rejected input, so any other exception
 * escapes. entry_named maps an entry's name to its function for the regression runner.
 */
#include "fuzz_entries.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "opforge/agents/claude/claude_event_stream.hpp"
#include "opforge/agents/codex/codex_event_stream.hpp"
#include "opforge/agents/stream/session_id.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_event_reader.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/trace/trace_analyzer.hpp"
#include "opforge/trace/trace_summary.hpp"

namespace opforge::fuzz {
namespace {

// Trace events go to a file that is emptied before each input, so a long
// fuzzing session does not fill the disk.
const fs::path& scratch_trace() {
  // The path is worked out once per process. An unset or empty TMPDIR falls back to /tmp, and the
  // pid gives each fuzzing process a file of its own.
  static const fs::path path = [] {
    const char* base = std::getenv("TMPDIR");
    return fs::path(base != nullptr && *base != '\0' ? base : "/tmp") /
           ("opforge-fuzz-" + std::to_string(::getpid()) + ".jsonl");
  }();
  // A file that is not there is no error here; the error code is dropped.
  std::error_code ignored;
  fs::remove(path, ignored);
  return path;
}

// Feeds the input in uneven reads, as a pipe delivers it, then ends the stream.
template <typename Filter>
void feed_in_pieces(Filter& filter, std::string_view input) {
  std::size_t piece = 1;
  while (!input.empty()) {
    const std::size_t size = std::min(piece, input.size());
    filter.feed(input.substr(0, size), false);
    input.remove_prefix(size);
    // Sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, then 1656 (9841 mod 4093, plus one), and never
    // reach 4094, so the splits fall at many different offsets inside tokens.
    piece = piece * 3 % 4093 + 1;
  }
  filter.feed("", true);
}

}  // namespace

void codex_stream(std::string_view input) {
  // The fixed clock and timestamp make a given input take the same path through the filter on
  // every run.
  CodexJsonOutputFilter filter(scratch_trace(), "fuzz", "/tmp/fuzz-workspace",
                               CodexStreamClock{[] { return 1.0; }, [] { return std::string("2026-01-01T00:00:00Z"); }});
  feed_in_pieces(filter, input);
}

void claude_stream(std::string_view input) {
  ClaudeJsonOutputFilter filter(scratch_trace(), std::nullopt, "fuzz",
                                [] { return std::string("2026-01-01T00:00:00Z"); });
  feed_in_pieces(filter, input);
}

void trace_readers(std::string_view input) {
  try {
    (void)build_trace_analysis_from_text(input, "trace.jsonl", "trace.summary.json");
  } catch (const TraceParseError&) {
  }
  try {
    const std::vector<Json> events = parse_trace_events(input);
    (void)dumps(build_tool_trace_summary(events, "run/trace.jsonl", "gen-test", std::nullopt));
  } catch (const TraceParseError&) {
  }
}

void json_readers(std::string_view input) {
  try {
    const Json value = parse_json(std::string(input));
    const Json copy = value;
    (void)dumps(copy, DumpOptions{2, false, true, true});
  } catch (const ValueError&) {
  }
  JsonEventReader reader({"type", "command", "status"}, "item", {"id", "command"});
  if (reader.read(input)) {
    for (const char* key : {"type", "command", "status"}) {
      if (const EventValue* value = reader.top(key)) (void)event_value_text(*value);
    }
    if (const EventValue* value = reader.nested("command")) (void)dumps(value->to_json());
  } else {
    (void)json_error_message(input);
  }
  (void)extract_session_uuid(input);
}

// An unknown name gives null, which the regression runner reports as a usage error.
Entry entry_named(std::string_view name) {
  if (name == "codex_stream") return codex_stream;
  if (name == "claude_stream") return claude_stream;
  if (name == "trace_readers") return trace_readers;
  if (name == "json_readers") return json_readers;
  return nullptr;
}

}  // namespace opforge::fuzz
