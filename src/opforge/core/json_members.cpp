/*
 * Returns a member's text only when that member holds a string, and the fallback otherwise.
 */
#include "opforge/core/json_members.hpp"

namespace opforge {

std::string string_member(const Json& value, const char* key, const char* fallback) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace opforge
