#pragma once
// Messages that name a user's value quote it the way Python's repr() does, so
// they read the same as the rest of the platform's messages.
#include <string>
#include <string_view>

namespace opforge {

// 'text' in single quotes (double quotes when the text holds only single
// ones), with backslash escapes for quotes and control characters.
std::string python_repr(std::string_view value);

}  // namespace opforge
