#pragma once
// ASCII text helpers for matching against our own ASCII words and patterns:
// bytes of other characters stay as they are, whatever the locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace opforge {

std::string ascii_lowered(std::string_view text);
std::string ascii_uppered(std::string_view text);

// Lowers text[from..] in place.
void lower_ascii_in_place(std::string& text, std::size_t from = 0);

// The bytes isspace() accepts in the C locale.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

// `text` without the leading and trailing bytes found in `blanks`. Callers
// that must leave some blanks alone (a form feed, say) name their own set.
std::string_view trim_blanks(std::string_view text, std::string_view blanks = kAsciiBlanks);
std::string_view trim_leading_blanks(std::string_view text, std::string_view blanks = kAsciiBlanks);
std::string_view trim_trailing_blanks(std::string_view text, std::string_view blanks = kAsciiBlanks);

}  // namespace opforge
