#include "opforge/core/unicode_space.hpp"

namespace opforge {
namespace {

// Start of the character that ends at `end`, when the bytes before `end`
// close a well-formed sequence; otherwise `end - 1`, a stray byte that
// decodes on its own.
std::size_t start_of_last_char(std::string_view text, std::size_t end) {
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0U) == 0x80U) --lead;
  std::size_t length = 0;
  decode_char_at(text, lead, length);
  return lead + length == end ? lead : end - 1;
}

}  // namespace

// Decodes the character at text[i]; a byte that does not start a valid
// sequence counts as one character on its own.
char32_t decode_char_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t needed = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    cp = lead & 0x07U;
  } else {
    return 0xFFFD;
  }
  if (i + needed > text.size()) return 0xFFFD;
  for (std::size_t k = 1; k < needed; ++k) {
    if ((byte(i + k) & 0xC0U) != 0x80U) return 0xFFFD;
    cp = (cp << 6U) | (byte(i + k) & 0x3FU);
  }
  length = needed;
  return cp;
}

// The characters Python's str.split() and str.strip() treat as whitespace.
bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view strip_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!is_python_space(decode_char_at(text, start, length))) break;
    start += length;
  }
  return rstrip_text(text.substr(start));
}

// Walks back from the end, so a long line costs only its trailing space.
std::string_view rstrip_text(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = start_of_last_char(text, end);
    std::size_t length = 0;
    if (!is_python_space(decode_char_at(text, start, length))) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace opforge
