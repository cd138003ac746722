#pragma once
// JSON text that matches Python's json.dumps byte for byte, so files we write
// compare equal with those the skill scripts and agents write.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace opforge {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  std::optional<int> indent;  // absent: everything on one line
  bool compact = false;       // separators "," and ":" instead of ", " and ": "
  bool ensure_ascii = true;   // escape non-ASCII as \uXXXX
  bool sort_keys = false;
  // Bytes that are not UTF-8 go out as they are, for a reader that decodes
  // with Python's surrogateescape (the skill host); otherwise each becomes
  // U+FFFD, so what is written is always UTF-8.
  bool keep_invalid_bytes = false;
};

// json.dumps(value, indent=..., separators=..., ensure_ascii=..., sort_keys=...)
std::string dumps(const Json& value, const DumpOptions& options = {});

// One line, compact separators, non-ASCII kept: event payloads and protocol
// messages.
std::string compact_json(const Json& value);

// The form of the program's own state files: indent 2, non-ASCII kept, a
// final line break.
std::string dumps_state_file(const Json& value, bool sort_keys = false);

// Appends `text` as a JSON string literal, escaped as dumps() escapes it.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii,
                        bool keep_invalid_bytes = false);

// Parses JSON text; raises ValueError with the parser's message on bad input.
Json parse_json(const std::string& text);

}  // namespace opforge
