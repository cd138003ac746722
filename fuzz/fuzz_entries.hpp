#pragma once
// One entry per parser that reads what an agent or a trace hands us. The
// libFuzzer targets call them with generated inputs; the regression runner
// calls them with every input that once crashed, in every build. An entry
// returns normally for any input: a crash, a sanitizer report or an escaped
// exception is the failure.
#include <string_view>

namespace opforge::fuzz {

// `codex exec --json` output through the Codex filter, tracing on.
void codex_stream(std::string_view input);
// `claude --output-format stream-json` output through the Claude filter, tracing on.
void claude_stream(std::string_view input);
// A trace through trace-analyze's analysis and the tool-trace summary.
void trace_readers(std::string_view input);
// Text through parse_json and dumps, the line reader with a nested object
// and the session id finder.
void json_readers(std::string_view input);

// The entry of the given name, or null.
using Entry = void (*)(std::string_view);
Entry entry_named(std::string_view name);

}  // namespace opforge::fuzz
