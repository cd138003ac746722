#pragma once
// Reading members of JSON that came from outside: an agent's event or a
// bridge's line may carry any type where we expect text.
#include "opforge/core/json_text.hpp"

namespace opforge {

// The text of member `key`, or `fallback` when it is absent or holds another
// type, or `value` is no object.
std::string string_member(const Json& value, const char* key, const char* fallback = "");

}  // namespace opforge
