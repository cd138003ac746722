/*
 * Reads and sets process environment variables, and turns the whole environment into a
 * name-to-value map sorted by name and back into NAME=value strings for execve.
 */
#include "opforge/core/environment.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;  // NOLINT: POSIX global

namespace opforge {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_nonempty_env(const std::string& name) {
  auto value = get_env(name);
  // A variable set to the empty string counts as unset here.
  if (value && value->empty()) return std::nullopt;
  return value;
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

EnvironmentMap current_environment() {
  EnvironmentMap environment;
  // Entries without '=' are skipped; the name ends at the first '=', so a value may itself hold
  // '=', and on a repeated name emplace keeps the first value.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    environment.emplace(std::string(static_cast<const char*>(*entry), equals), std::string(equals + 1));
  }
  return environment;
}

std::vector<std::string> environment_entries(const EnvironmentMap& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace opforge
