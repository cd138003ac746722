#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace opforge {

using EnvironmentMap = std::map<std::string, std::string>;

// The variable's value, or absent when it is not set.
std::optional<std::string> get_env(const std::string& name);
// Absent when unset or empty.
std::optional<std::string> get_nonempty_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

EnvironmentMap current_environment();

// "NAME=value" entries for execve, in the map's order.
std::vector<std::string> environment_entries(const EnvironmentMap& environment);

}  // namespace opforge
