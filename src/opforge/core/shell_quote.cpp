/*
 * Quotes words for a POSIX shell: a word made only of safe characters is returned as it is, any
 * other is wrapped in single quotes, and shell_join quotes each word and separates the results
 * with one blank.
 */
#include "opforge/core/shell_quote.hpp"

namespace opforge {
namespace {

bool is_safe_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (const char c : word) {
    if (!is_safe_character(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single quote ends the quoting, adds ' inside double quotes and reopens it: it's becomes
      // 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += shell_quote(word);
  }
  return joined;
}

}  // namespace opforge
