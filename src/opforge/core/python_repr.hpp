#pragma once
// Values in messages and records read the way Python's str() and repr() show
// them, so they match the rest of the platform's texts.
#include <string>
#include <string_view>

#include "opforge/core/json_text.hpp"

namespace opforge {

// 'text' in single quotes (double quotes when the text holds only single
// ones), with backslash escapes for quotes and control characters.
std::string python_repr(std::string_view value);

// str() of a decoded JSON value: text as is, null as None, booleans as True
// and False, numbers and containers as JSON text written with `options`.
std::string python_str(const Json& value, const DumpOptions& options = {});

}  // namespace opforge
