#pragma once
// ASCII lower-casing for matching against our own ASCII words and patterns:
// bytes of other characters stay as they are, whatever the locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace opforge {

std::string ascii_lowered(std::string_view text);

// Lowers text[from..] in place.
void lower_ascii_in_place(std::string& text, std::size_t from = 0);

}  // namespace opforge
