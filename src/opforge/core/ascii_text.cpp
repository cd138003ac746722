/*
 * Converts ASCII letters between cases by byte arithmetic and trims caller-chosen blank bytes from
 * string views; every byte outside A-Z and a-z keeps its value.
 */
#include "opforge/core/ascii_text.hpp"

namespace opforge {

void lower_ascii_in_place(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  lower_ascii_in_place(lowered);
  return lowered;
}

std::string ascii_uppered(std::string_view text) {
  std::string uppered(text);
  for (char& c : uppered) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return uppered;
}

}  // namespace opforge

namespace opforge {

std::string_view trim_leading_blanks(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  // When every byte is a blank, find_first_not_of gives npos and the result is an empty view
  // rather than a substr call that would throw.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_trailing_blanks(std::string_view text, std::string_view blanks) {
  const std::size_t last = text.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim_blanks(std::string_view text, std::string_view blanks) {
  // Trimming the front first leaves the back search a shorter view; for "  ab \n" the result is
  // "ab".
  return trim_trailing_blanks(trim_leading_blanks(text, blanks), blanks);
}

}  // namespace opforge
