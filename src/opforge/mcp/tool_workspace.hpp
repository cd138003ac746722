#pragma once
// Which workspace a tool call belongs to (the `workspace` query parameter of
// its HTTP request) and which paths it may name.
#include <filesystem>
#include <string>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// The last non-empty value, "~" expanded, links resolved. ValueError when it
// is missing, not absolute, holds a NUL byte or names no existing directory.
fs::path workspace_from_query(const std::vector<std::string>& values);

// `value` resolved against the workspace with links followed. ValueError
// naming the parameter when the result lies outside the workspace.
fs::path path_inside_workspace(const fs::path& workspace, const std::string& parameter,
                               const std::string& value);

}  // namespace opforge
