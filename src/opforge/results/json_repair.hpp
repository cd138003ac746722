#pragma once
// Agents write JSON with the usual slips: a code fence around it, prose
// before or after, trailing commas, single quotes. The repair recovers the
// object for reading; the agent's file itself is never rewritten.
#include <optional>
#include <string_view>

#include "opforge/core/json_text.hpp"

namespace opforge {

// The object the text most likely meant, or absent (blank text, no object,
// still unparsable after the repairs, or a value that is not an object).
std::optional<Json> repair_json(std::string_view text);

}  // namespace opforge
