#include "opforge/results/json_repair.hpp"

#include <string>

#include "opforge/core/errors.hpp"
#include "opforge/core/unicode_space.hpp"

namespace opforge {
namespace {

constexpr std::string_view kFence = "```";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The closing brace of the last fence that ends an object: a "}" followed
// only by blanks and "```". Whatever fence opens the object, a greedy match
// closes it there.
std::optional<std::size_t> last_fenced_brace(std::string_view text) {
  for (std::size_t close = text.rfind(kFence); close != std::string_view::npos;
       close = close == 0 ? std::string_view::npos : text.rfind(kFence, close - 1)) {
    std::size_t end = close;
    while (end > 0 && is_blank(text[end - 1])) --end;
    if (end > 0 && text[end - 1] == '}') return end - 1;
  }
  return std::nullopt;
}

// The object inside the first fence ("```" or "```json") whose content,
// blanks aside, starts with "{" and ends with "}" right before a closing
// fence.
std::optional<std::string_view> fenced_object(std::string_view text) {
  const std::optional<std::size_t> brace = last_fenced_brace(text);
  if (!brace) return std::nullopt;
  for (std::size_t open = text.find(kFence); open != std::string_view::npos && open < *brace;
       open = text.find(kFence, open + 1)) {
    // With and without the "json" tag, as an optional group would try.
    for (const std::size_t tag : {std::size_t{4}, std::size_t{0}}) {
      std::size_t start = open + kFence.size();
      if (tag != 0 && text.substr(start, tag) != "json") continue;
      start += tag;
      while (start < *brace && is_blank(text[start])) ++start;
      if (start < *brace && text[start] == '{') return text.substr(start, *brace - start + 1);
    }
  }
  return std::nullopt;
}

// From the first "{" to the brace that closes it, braces inside strings
// counted too; the whole text when it never closes.
std::string_view balanced_object(std::string_view text) {
  const std::size_t first = text.find('{');
  if (first == std::string_view::npos) return text;
  long depth = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return text.substr(first, i - first + 1);
    }
  }
  return text;
}

// Drops every comma followed only by blanks and a closing bracket; the text
// between commas is copied in one piece.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
    std::size_t next = comma + 1;
    while (next < text.size() && is_blank(text[next])) ++next;
    if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
      out.append(text, copied, comma - copied);
      copied = comma + 1;
    }
  }
  out.append(text, copied);
  return out;
}

// Single-quoted strings become double-quoted ones; a double quote inside a
// single-quoted string is escaped.
std::string with_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0) {
      if (c == '"' || c == '\'') {
        quote = c;
        out += '"';
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < text.size()) out += text[++i];
    } else if (c == quote) {
      quote = 0;
      out += '"';
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Json> parsed_object(const std::string& text) {
  Json value = parse_json(text);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> repair_json(std::string_view text) {
  if (strip_text(text).empty()) return std::nullopt;
  const std::string_view candidate = fenced_object(text).value_or(balanced_object(text));
  const std::string cleaned = without_trailing_commas(candidate);
  try {
    return parsed_object(cleaned);
  } catch (const ValueError&) {
  }
  try {
    return parsed_object(with_double_quotes(cleaned));
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace opforge
