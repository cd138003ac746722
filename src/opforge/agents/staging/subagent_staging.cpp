/*
 * Writes subagent definition files into a workspace and removes them again. prepare renders each
 * definition meant for the agent, refuses a target reached through a linked directory, creates
 * missing parent directories and writes the file only if nothing is there. It appends every
 * created directory and file to created_paths in creation order, and cleanup walks that list
 * backwards so children go before their parents. A failure inside prepare runs cleanup on what was
 * recorded so far and rethrows.
 */
#include "opforge/agents/staging/subagent_staging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "opforge/core/entry_type.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/exclusive_file.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

[[noreturn]] void refuse_overwrite(const fs::path& target) {
  throw ValueError(fmt::format("Existing subagent file must not be overwritten: {}", display_path(target)));
}

// Refuses when a directory between the workspace and the target already
// exists as a link: writing through it would put our file somewhere else.
void refuse_linked_parents(const fs::path& workspace, const fs::path& target) {
  // Only the directories between workspace and target are checked; for workspace /w and target
  // /w/.codex/agents/a.toml that is /w/.codex, then /w/.codex/agents.
  const fs::path relative_parent = target.parent_path().lexically_relative(workspace);
  fs::path current = workspace;
  for (const auto& part : relative_parent) {
    if (part.empty() || part == ".") continue;
    current /= part;
    const fs::file_type type = type_no_follow(current);
    // From the first missing directory on, nothing below it exists yet, so nothing below can be a
    // link; create_missing_parents creates them as plain directories.
    if (type == fs::file_type::not_found) return;
    if (type == fs::file_type::symlink) refuse_overwrite(target);
  }
}

// Creates the missing parents of `target`, outermost first, recording each.
void create_missing_parents(const fs::path& target, std::vector<fs::path>& created) {
  std::vector<fs::path> missing;
  for (fs::path directory = target.parent_path(); !directory.empty(); directory = directory.parent_path()) {
    std::error_code error;
    // symlink_status makes a link, even a dangling one, count as existing, so it ends the walk and
    // is never recorded as created.
    if (fs::exists(fs::symlink_status(directory, error))) break;
    missing.push_back(directory);
    // The root's parent_path is the root itself, so the loop has to stop here explicitly.
    if (directory == directory.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code error;
    // create_directory returns false without an error when the directory appeared in the meantime;
    // that is refused too, since cleanup would otherwise remove a directory this run did not
    // create.
    if (!fs::create_directory(*it, error) || error) {
      throw RuntimeError(fmt::format("Failed to create directory {}: {}", display_path(*it),
                                     error ? error.message() : std::string("it already exists")));
    }
    // Each directory is recorded right after it is created, so a later failure's cleanup removes
    // it.
    created.push_back(*it);
  }
}

}  // namespace

std::vector<fs::path> SubagentStageSet::staged_files() const {
  std::vector<fs::path> files;
  for (const auto& path : created_paths) {
    const std::string extension = path.extension().string();
    // Files are picked by extension, which keeps the definition files and drops the parent
    // directories recorded alongside them.
    if (extension == ".md" || extension == ".toml") files.push_back(path);
  }
  return files;
}

SubagentStageSet SubagentManager::prepare(const std::string& agent, const fs::path& workspace,
                                          const std::vector<SubagentDefinition>& definitions) {
  SubagentStageSet stage_set;
  try {
    for (const auto& definition : definitions) {
      const auto& backends = definition.supported_backends;
      // Definitions for other backends are skipped before rendering, which keeps render's promise
      // of being called only for a supported backend.
      if (std::find(backends.begin(), backends.end(), agent) == backends.end()) continue;
      const RenderedSubagent rendered = definition.render(agent);
      const fs::path target = workspace / rendered.relative_path;
      refuse_linked_parents(workspace, target);
      create_missing_parents(target, stage_set.created_paths);
      // A false result from write_new_file is refused as an existing entry; the target is not
      // recorded, so cleanup leaves it alone.
      if (!write_new_file(target, rendered.content)) refuse_overwrite(target);
      stage_set.created_paths.push_back(target);
    }
  } catch (...) {
    // Cleanup warnings are dropped here; the caller gets the original exception.
    static_cast<void>(cleanup(stage_set));
    throw;
  }
  return stage_set;
}

std::vector<std::string> SubagentManager::cleanup(const SubagentStageSet& stage_set) noexcept {
  std::vector<std::string> warnings;
  for (auto it = stage_set.created_paths.rbegin(); it != stage_set.created_paths.rend(); ++it) {
    try {
      std::error_code error;
      const fs::file_type type = fs::symlink_status(*it, error).type();
      // A path that is already gone is not a failure.
      if (type == fs::file_type::not_found) continue;
      if (!error) fs::remove(*it, error);  // a directory goes only when empty
      if (error) {
        warnings.push_back(
            fmt::format("Failed to remove staged subagent path {}: {}", display_path(*it), error.message()));
      }
    } catch (const std::exception& error) {
      // Anything thrown while handling one path becomes that path's warning, so the walk goes on
      // and nothing leaves this noexcept function.
      warnings.push_back(fmt::format("Failed to remove staged subagent path {}: {}", display_path(*it), error.what()));
    }
  }
  return warnings;
}

}  // namespace opforge
