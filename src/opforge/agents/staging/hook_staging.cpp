/*
 * Shared helpers for staging agent hook files: default options, the read-policy JSON, template
 * copies that keep the source's mode and times, and the removal of staged paths. A
 * HookStageState's created_paths list connects staging with cleanup. Staging code appends each
 * path before creating it. cleanup_hook_stage removes the entries last first and collects any
 * failures as warning strings instead of throwing.
 */
#include "opforge/agents/staging/hook_staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

// With no options, only the guard is on, trace is off and no trace path or run id is set.
HookStageOptions effective_hook_options(const std::optional<HookStageOptions>& options) {
  if (options) return *options;
  HookStageOptions guard_only;
  guard_only.guard_enabled = true;
  return guard_only;
}

namespace {

std::string joined_paths(const HookStageState& state) {
  std::string text;
  for (const auto& path : state.created_paths) {
    if (!text.empty()) text += ", ";
    text += path.string();
  }
  return text;
}

// Reads the link status, so a link is removed and its target is left alone; a missing path does
// nothing. These overloads throw, and cleanup_hook_stage turns the exception into a warning.
void remove_created_path(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::remove_all(path);
  } else {
    fs::remove(path);
  }
}

}  // namespace

std::vector<std::string> cleanup_hook_stage(const HookStageState& state) {
  std::vector<std::string> warnings;
  // Going last first removes a created file before the directory created for it. A failure on one
  // path does not stop the rest.
  for (auto it = state.created_paths.rbegin(); it != state.created_paths.rend(); ++it) {
    try {
      remove_created_path(*it);
    } catch (const std::exception& error) {
      warnings.push_back(
          fmt::format("Failed to clean up staged agent hook path {}: {}", it->string(), error.what()));
    }
  }
  return warnings;
}

std::vector<std::string> describe_prepare(const HookStageState& state) {
  if (state.created_paths.empty()) return {"No backend-specific hooks staged."};
  return {"Staged agent hooks: " + joined_paths(state)};
}

std::vector<std::string> describe_cleanup(const HookStageState& state) {
  if (state.created_paths.empty()) return {"No backend-specific hooks to clean up."};
  return {"Cleaning up staged agent hooks: " + joined_paths(state)};
}

Json build_read_policy(const fs::path& workspace, const HookStageOptions& options,
                       const std::vector<fs::path>& extra_read_roots,
                       const std::string& skills_folder, const std::string& deny_message) {
  // The workspace comes first, exactly as given. Extra roots are user-expanded, link-resolved and
  // deduplicated by their text. Example: the workspace /w with extras "~/d" and "/w" gives "/w"
  // followed by the resolved home-directory d.
  std::vector<std::string> roots{workspace.string()};
  for (const auto& root : extra_read_roots) {
    const std::string resolved = resolved_path(expand_user(root.string())).string();
    if (std::find(roots.begin(), roots.end(), resolved) == roots.end()) roots.push_back(resolved);
  }
  const Json allow_read_roots = roots;
  const Json deny_read_globs = Json::array({
      (workspace / "opforge-logs/**").string(),
      (workspace / (skills_folder + "/skills/*/scripts/**")).string(),
  });

  Json trace = Json::object();
  trace["enabled"] = options.trace_enabled;
  // An unset trace path or run id is written as JSON null rather than left out.
  trace["path"] = options.trace_path ? Json(options.trace_path->string()) : Json(nullptr);
  trace["run_id"] = options.run_id ? Json(*options.run_id) : Json(nullptr);

  Json guard = Json::object();
  guard["enabled"] = options.guard_enabled;
  guard["allow_read_roots"] = allow_read_roots;
  guard["deny_read_globs"] = deny_read_globs;
  guard["deny_message"] = deny_message;

  Json policy = Json::object();
  policy["workspace_root"] = workspace.string();
  policy["trace"] = trace;
  policy["guard"] = guard;
  // The roots, globs and message appear both inside "guard" and at the top level of the policy.
  policy["allow_read_roots"] = allow_read_roots;
  policy["deny_read_globs"] = deny_read_globs;
  policy["deny_message"] = deny_message;
  return policy;
}

// This overload does not throw: a status that cannot be read counts as absent. A dangling link
// counts as present.
bool path_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void copy_template_file(const fs::path& source, const fs::path& target) {
  // copy_options::none makes this throw when the target already exists. The mode is then replaced
  // with the source's mode, and fs::status follows links to read it.
  fs::copy_file(source, target, fs::copy_options::none);
  fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    throw RuntimeError(fmt::format("Failed to read {}: {}", source.string(), std::strerror(errno)));
  }
  // Copies the source's access and modification times to the target.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    throw RuntimeError(
        fmt::format("Failed to set the times of {}: {}", target.string(), std::strerror(errno)));
  }
}

}  // namespace opforge
