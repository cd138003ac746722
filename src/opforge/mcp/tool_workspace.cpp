/*
 * Resolves the directory named by an HTTP request's `workspace` query parameter and confines
 * path-valued tool arguments to it. workspace_from_query returns a link-resolved absolute
 * directory, and path_inside_workspace uses that directory as its root. Both report every problem
 * as ValueError.
 */
#include "opforge/mcp/tool_workspace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

fs::path workspace_from_query(const std::vector<std::string>& values) {
  // Searching from the back picks the last non-empty value: {"/a", "", "/b", ""} gives "/b", and a
  // list of only empty values counts as missing.
  const auto last =
      std::find_if(values.rbegin(), values.rend(), [](const std::string& v) { return !v.empty(); });
  if (last == values.rend())
    throw ValueError("workspace query parameter is required for run-eval MCP requests.");
  const std::string& text = *last;
  if (text.find('\0') != std::string::npos) {
    throw ValueError("workspace query parameter must not contain a NUL byte");
  }
  const fs::path expanded = expand_user(text);
  if (!expanded.is_absolute()) {
    throw ValueError(fmt::format("workspace query parameter must be an absolute path: {}", text));
  }
  // Resolving links here makes the root that path_inside_workspace compares against the real
  // location.
  const fs::path workspace = resolved_path(expanded);
  std::error_code error;
  // In the error_code form, a failed status read counts as "not a directory" instead of throwing
  // filesystem_error.
  if (!fs::is_directory(workspace, error)) {
    throw ValueError(fmt::format("workspace query parameter must name an existing directory: {}", text));
  }
  return workspace;
}

fs::path path_inside_workspace(const fs::path& workspace, const std::string& parameter,
                               const std::string& value) {
  const fs::path given = expand_user(value);
  // Relative values are joined to the workspace, absolute ones stand alone, and links are
  // followed, so a link pointing outside lands outside.
  const fs::path resolved = resolved_path(given.is_absolute() ? given : workspace / given);
  // Compares whole path components, so the value is inside only when every workspace component is
  // a prefix of it. For workspace /w/a and /w/ab, "a" differs from "ab" and the value is rejected.
  // The workspace itself passes.
  const auto [inside, rest] =
      std::mismatch(workspace.begin(), workspace.end(), resolved.begin(), resolved.end());
  if (inside != workspace.end()) {
    throw ValueError(fmt::format("{} must name a path inside the workspace {}: {}", parameter,
                                 display_path(workspace), value));
  }
  return resolved;
}

}  // namespace opforge
