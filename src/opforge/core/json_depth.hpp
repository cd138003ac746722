#pragma once
// How deep JSON from outside may nest. Copying a Json and dumps() recurse
// once per level: one agent line of 60,000 '[' would end the program on a
// stack overflow, skipping every clean-up guard. Every reader of text we do
// not control refuses deeper values; no event or file of ours comes near.
#include <cstddef>
#include <string>
#include <string_view>

#include "opforge/core/json_text.hpp"

namespace opforge {

inline constexpr std::size_t kDeepestJsonNesting = 256;

// Whether `text` opens more than kDeepestJsonNesting arrays and objects at
// once (brackets inside strings do not count). One pass, no allocation.
bool json_nesting_too_deep(std::string_view text);

// What a reader says of such text.
std::string json_nesting_error();

// The value of `text`, or a discarded value for anything parse_json refuses.
Json parse_json_or_discarded(std::string_view text);

}  // namespace opforge
