#pragma once
// Whitespace as Python's str.strip() and str.split() see it, over UTF-8 text
// that may hold invalid bytes (each counts as one character of its own).
#include <cstddef>
#include <string_view>

namespace opforge {

// Decodes the character at text[i] and sets `length` to its byte count; a byte
// that does not start a valid sequence is U+FFFD of length 1.
char32_t decode_char_at(std::string_view text, std::size_t i, std::size_t& length);

bool is_python_space(char32_t c);

std::string_view strip_text(std::string_view text);
std::string_view rstrip_text(std::string_view text);

}  // namespace opforge
