/*
 * Reads the result of a tool Claude ran: its content as text, its return code from fields or text,
 * and the line that best explains a failure. The functions keep no state. The regular expressions
 * are built once, in function-local statics, and error_patterns' order decides which explanation
 * wins.
 */
#include "opforge/agents/claude/claude_tool_result.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <re2/re2.h>
#include <vector>

#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

constexpr std::size_t kErrorLineLimit = 500;

// The whole input must be consumed; an empty text, a leading '+' or a value beyond 64 bits gives
// absent.
std::optional<std::int64_t> parse_integer(std::string_view digits) {
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Floating-point numbers give absent, as do unsigned values above the int64 maximum. Strings are
// trimmed and must be an optional minus followed by digits: " -3 " gives -3, while "3.0" and "-"
// give absent.
std::optional<std::int64_t> integer_field(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = strip_text(value.get_ref<const std::string&>());
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return parse_integer(text);
}

const RE2& exit_code_pattern() {
  // The trailing \b rejects digits glued to letters: "exit code 12abc" does not match, but "exit
  // code 3." gives 3.
  static const RE2 pattern(R"re((?i)\bexit code\s+(-?\d+)\b)re");
  return pattern;
}

const RE2& exit_status_pattern() {
  static const RE2 pattern(R"re((?i)\bexit status\s+(-?\d+)\b)re");
  return pattern;
}

// The patterns of a failure explanation, most telling first.
const std::vector<std::unique_ptr<RE2>>& error_patterns() {
  // Compiled once with case sensitivity off; list order sets priority over line order.
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    const std::array<const char*, 12> sources = {
        R"re(ModuleNotFoundError:.*)re",
        R"re(ValueError:.*)re",
        R"re(RuntimeError:.*)re",
        R"re(AssertionError:.*)re",
        R"re(FAIL:.*)re",
        R"re(round check requires fixes:.*)re",
        R"re(check-round requires fixes:.*)re",
        R"re(usage:.*)re",
        R"re(.*\berror:.*)re",
        R"re(No op_statistic csv.*)re",
        R"re(.*\bub overflow\b.*)re",
        R"re(Exit code\s+-?\d+)re",
    };
    RE2::Options options;
    options.set_case_sensitive(false);
    std::vector<std::unique_ptr<RE2>> compiled;
    for (const char* source : sources) compiled.push_back(std::make_unique<RE2>(source, options));
    return compiled;
  }();
  return patterns;
}

const RE2& traceback_error_pattern() {
  static const RE2 pattern(R"re((?i)\w*(?:Error|Exception):)re");
  return pattern;
}

// Breaks at each '\r' or '\n' alone, so "\r\n" leaves an empty piece, which is dropped. Lines are
// trimmed. The views point into `text`, which must outlive them.
std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = strip_text(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string python_text(const Json& value) {
  return python_str(value, {.indent = std::nullopt, .compact = false, .ensure_ascii = false, .sort_keys = false});
}

// Array items that are neither strings nor objects, such as numbers, are dropped. A non-string
// `text` field is shown in its Python form.
std::string tool_result_content_text(const Json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return python_text(content);
  std::string joined;
  const auto add = [&joined](const std::string& part) {
    if (part.empty()) return;
    if (!joined.empty()) joined += '\n';
    joined += part;
  };
  for (const Json& item : content) {
    if (item.is_string()) {
      add(item.get<std::string>());
    } else if (item.is_object()) {
      const auto text = item.find("text");
      if (text != item.end()) {
        add(python_text(*text));
      } else {
        add(compact_json(item));
      }
    }
  }
  return joined;
}

std::optional<std::int64_t> tool_result_return_code(const Json& result, std::string_view text) {
  if (result.is_object()) {
    // A key that is present but not an integer falls through to the next one: {"return_code":
    // "n/a", "rc": 2} gives 2.
    for (const char* key : {"return_code", "exit_code", "rc"}) {
      const auto found = result.find(key);
      if (found == result.end()) continue;
      if (auto code = integer_field(*found)) return code;
    }
  }
  const re2::StringPiece input(text.data(), text.size());
  // "exit code" is tried before "exit status". Digits that overflow move on to the next pattern.
  for (const RE2* pattern : {&exit_code_pattern(), &exit_status_pattern()}) {
    std::string digits;
    if (RE2::PartialMatch(input, *pattern, &digits)) {
      if (auto code = parse_integer(digits)) return code;
    }
  }
  return std::nullopt;
}

std::optional<std::string> tool_error_line(std::string_view text) {
  const std::vector<std::string_view> lines = non_empty_lines(text);
  // Patterns form the outer loop, so priority beats position: in "error: x\nValueError: y" the
  // ValueError line wins. Only the matched part is returned, so text before the match on that line
  // is dropped.
  for (const auto& pattern : error_patterns()) {
    for (const std::string_view line : lines) {
      re2::StringPiece match;
      if (pattern->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                         &match, 1)) {
        return one_line_excerpt(std::string_view(match.data(), match.size()), kErrorLineLimit);
      }
    }
  }
  bool traceback = false;
  // The fallback applies only when some line starts with "Traceback". The last matching line is
  // taken, since it sits nearest the raise.
  for (const std::string_view line : lines) traceback = traceback || line.rfind("Traceback", 0) == 0;
  if (!traceback) return std::nullopt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (RE2::PartialMatch(re2::StringPiece(it->data(), it->size()), traceback_error_pattern())) {
      return one_line_excerpt(*it, kErrorLineLimit);
    }
  }
  return std::nullopt;
}

}  // namespace opforge
