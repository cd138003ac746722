/*
 * Helpers for reading agent JSON loosely: a member lookup that falls back to a shared null,
 * rendering of any value as text, and Markdown line joining with one trailing newline.
 */
#include "opforge/results/json_value_text.hpp"

namespace opforge {

const Json& json_member(const Json& object, std::string_view key) {
  // This null is a function-local static, so the reference returned for a missing member stays
  // valid after the call.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dumps(value, {.indent = std::nullopt, .compact = false, .ensure_ascii = false, .sort_keys = false});
}

std::string join_markdown_lines(const std::vector<std::string>& lines) {
  // One exact allocation: agent results can run to megabytes.
  std::size_t size = lines.size() + 1;
  for (const std::string& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i];
  }
  const std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
  // All-blank text is erased entirely, leaving only the final newline.
  text.erase(end == std::string::npos ? 0 : end + 1);
  text += '\n';
  return text;
}

}  // namespace opforge
