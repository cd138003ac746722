#pragma once
// Reading agent-written JSON without trusting its shapes: a member that may
// be missing, a value shown as text whatever its type, and the Markdown line
// joining the renderings share.
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

// The member's value; null when `object` lacks it or is no object at all.
const Json& json_member(const Json& object, std::string_view key);

// Text as it is, null as empty text, anything else as compact JSON.
std::string json_value_text(const Json& value);

// Lines joined by line breaks, trailing blanks removed, one final line break.
std::string join_markdown_lines(const std::vector<std::string>& lines);

}  // namespace opforge
