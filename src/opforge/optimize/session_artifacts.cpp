/*
 * Sets up and tears down the on-disk artifacts of an optimize session in two forms. A checked
 * session gets an archive plan, staged subagent files and a round-gated guidance file. A
 * supervised session also claims a private .opforge/ directory holding a supervisor history
 * directory and an initial report, and uses a shared guidance file. The manager delegates to three
 * injected collaborators for memory files, archives and subagents, and creates default ones when
 * given null. Preparation undoes what it staged if a later step throws. Cleanup archives first,
 * then removes the runtime directory, then the guidance file and staged subagent files, collecting
 * warnings instead of throwing.
 */
#include "opforge/optimize/session_artifacts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "opforge/core/entry_type.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/exclusive_file.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/optimize/knowledge_skill.hpp"
#include "opforge/optimize/perf_diagnosis_subagent.hpp"
#include "opforge/optimize/prompt_lines.hpp"

namespace opforge {
namespace {

// remove_optimize_runtime_dir refuses any path whose last component is not this name, so the name
// also guards deletion.
constexpr const char* kRuntimeDirName = ".opforge";
// Written once when a supervised session is prepared, as the report's starting content.
constexpr const char* kSupervisorReportText = "# Optimize Supervisor Report\n\nPending first supervisor pass.\n";

// "`a`", "`a`, and `b`", "`a`, `b`, and `c`".
std::string backquoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back("`" + name + "`");
  // With two or more names the serial comma is kept, so two names give "`a`, and `b`".
  if (quoted.size() <= 1) return quoted.empty() ? "" : quoted.front();
  const std::string last = quoted.back();
  quoted.pop_back();
  return fmt::format("{}, and {}", fmt::join(quoted, ", "), last);
}

std::string joined_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(display_path(path));
  return fmt::format("{}", fmt::join(texts, ", "));
}

// `.opforge/` must be ours alone for the run: absent or empty, never a link.
fs::path claim_runtime_dir(const fs::path& workspace) {
  // The type is checked without following links. An absent directory is created, and any creation
  // error is fatal.
  const fs::path directory = workspace / kRuntimeDirName;
  switch (type_no_follow(directory)) {
    case fs::file_type::not_found: {
      std::error_code error;
      fs::create_directory(directory, error);
      if (error) {
        throw RuntimeError(fmt::format("Failed to create {}: {}", display_path(directory), error.message()));
      }
      return directory;
    }
    case fs::file_type::symlink:
      throw ValueError("Existing .opforge/ is a symbolic link; remove it before starting optimize.");
    case fs::file_type::directory: {
      std::error_code error;
      // An empty directory is reused. A listing error, any entry, or any other file type falls
      // through to the "contains data" refusal.
      if (fs::directory_iterator(directory, error) == fs::directory_iterator() && !error) return directory;
      break;
    }
    default:
      break;
  }
  throw ValueError("Existing .opforge/ directory contains data; remove it before starting optimize.");
}

// Only real directories are recursed into, because symlink_status does not follow links.
// Everything else, links included, is unlinked, so a link's target is never touched. ENOENT is
// ignored because the entry is already gone.
void remove_tree_bottom_up(const fs::path& directory, std::vector<std::string>& warnings) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory) {
      remove_tree_bottom_up(entry, warnings);
    } else if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      warnings.push_back(
          fmt::format("Failed to remove temporary optimize file {}: {}", display_path(entry), std::strerror(errno)));
    }
  }
  // A listing error is reported, but the rmdir is still attempted. If entries remain it fails and
  // adds its own warning.
  if (error) {
    warnings.push_back(
        fmt::format("Failed to remove temporary optimize directory {}: {}", display_path(directory), error.message()));
  }
  if (::rmdir(directory.c_str()) != 0 && errno != ENOENT) {
    warnings.push_back(fmt::format("Failed to remove temporary optimize directory {}: {}", display_path(directory),
                                   std::strerror(errno)));
  }
}

std::vector<std::string> subagent_lines(const char* verb, const OptimizeSessionArtifactsState& state) {
  // Returns no line when nothing is staged and one line otherwise.
  if (!state.subagent_stage_set) return {};
  const std::vector<fs::path> files = state.subagent_stage_set->staged_files();
  if (files.empty()) return {};
  return {fmt::format("{} optimize subagent file(s): {}", verb, joined_paths(files))};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

std::vector<fs::path> OptimizeSessionArtifactsState::created_paths() const {
  std::vector<fs::path> paths;
  // Subagent paths come first, then the supervisor report path, which is set only for supervised
  // sessions.
  if (subagent_stage_set) paths = subagent_stage_set->created_paths;
  if (supervisor_report_path) paths.push_back(*supervisor_report_path);
  return paths;
}

OptimizeSessionArtifactsManager::OptimizeSessionArtifactsManager(std::shared_ptr<MemoryFileManager> memory_files,
                                                                 std::shared_ptr<ArchiveManager> archives,
                                                                 std::shared_ptr<SubagentManager> subagents)
    : memory_files_(memory_files ? std::move(memory_files) : std::make_shared<MemoryFileManager>()),
      archives_(archives ? std::move(archives) : std::make_shared<ArchiveManager>()),
      subagents_(subagents ? std::move(subagents) : std::make_shared<SubagentManager>()) {}

std::optional<SubagentStageSet> OptimizeSessionArtifactsManager::prepare_subagents(
    const fs::path& workspace, const OptimizeSessionSettings& settings) {
  // The agent is checked against the definition's supported backends before anything is staged, so
  // a refusal leaves nothing to undo.
  if (!settings.subagent_enabled) return std::nullopt;
  const SubagentDefinition definition = perf_diagnosis_subagent_definition(settings.target, settings.cann_enabled);
  const auto& backends = definition.supported_backends;
  if (std::find(backends.begin(), backends.end(), settings.agent) == backends.end()) {
    throw ValueError(fmt::format("Optimize subagent staging only supports {}; got `{}`.", backquoted_list(backends),
                                 settings.agent));
  }
  return subagents_->prepare(settings.agent, workspace, {definition});
}

OptimizeSessionSettings optimize_session_settings(const std::string& agent, OptimizeTarget target,
                                                  const std::optional<fs::path>& compiler_source_path,
                                                  const std::optional<std::string>& compiler_source_commit,
                                                  bool cann_enabled, bool subagent_enabled,
                                                  const std::optional<std::string>& knowledge_skill_name,
                                                  const fs::path& skills_dir) {
  // Groups whose inputs are absent or disabled come back empty, and the high-priority reminders
  // stay empty without a knowledge skill name. Every group can therefore be passed along
  // unconditionally.
  OptimizeSessionSettings settings{agent, target, cann_enabled, subagent_enabled, {}};
  GuidanceLineGroups& lines = settings.guidance_lines;
  lines.layered_analysis = layered_analysis_lines("each round");
  lines.subagent_recommendations = optimize_subagent_recommendation_lines();
  if (knowledge_skill_name) {
    lines.high_priority_reminders = build_high_priority_pattern_reminder_lines(*knowledge_skill_name, skills_dir);
  }
  lines.compiler_source_analysis = compiler_source_analysis_lines(compiler_source_path, compiler_source_commit);
  lines.cann_ext_api = cann_ext_api_lines(cann_enabled);
  return settings;
}

OptimizeSessionArtifactsState OptimizeSessionArtifactsManager::prepare_checked_session(
    const fs::path& workspace, const OptimizeSessionSettings& settings) {
  OptimizeSessionArtifactsState state;
  // prepare creates nothing, so the archive needs no undo if a later step throws.
  state.archive = archives_->prepare(workspace, true);
  state.subagent_stage_set = prepare_subagents(workspace, settings);
  try {
    // If writing the guidance file fails, the staged subagent files are removed, their warnings
    // are dropped, and the original exception is rethrown.
    state.memory_file = memory_files_->prepare_round_gated(
        workspace, settings.agent, {settings.target, settings.subagent_enabled, settings.guidance_lines}, false);
  } catch (...) {
    if (state.subagent_stage_set) static_cast<void>(subagents_->cleanup(*state.subagent_stage_set));
    throw;
  }
  return state;
}

OptimizeSessionArtifactsState OptimizeSessionArtifactsManager::prepare_supervised_session(
    const fs::path& workspace, const OptimizeSessionSettings& settings) {
  OptimizeSessionArtifactsState state;
  // If the claim throws there is nothing to undo yet. After it, any failure removes the whole
  // runtime directory, including an empty one that already existed.
  const fs::path runtime_dir = claim_runtime_dir(workspace);
  try {
    state.hidden_opforge_dir = runtime_dir;
    state.supervisor_history_dir = runtime_dir / "supervisor-history";
    std::error_code error;
    fs::create_directory(*state.supervisor_history_dir, error);
    if (error) {
      throw RuntimeError(
          fmt::format("Failed to create {}: {}", display_path(*state.supervisor_history_dir), error.message()));
    }
    state.supervisor_report_path = runtime_dir / "supervisor-report.md";
    // A false return means the report already existed, and it is reported that way.
    if (!write_new_file(*state.supervisor_report_path, kSupervisorReportText)) {
      throw RuntimeError(fmt::format("Failed to write {}: it already exists", display_path(*state.supervisor_report_path)));
    }
    state.archive = archives_->prepare(workspace, true);
    state.subagent_stage_set = prepare_subagents(workspace, settings);
    state.memory_file = memory_files_->prepare_shared(
        workspace, settings.agent, {settings.target, settings.subagent_enabled, settings.guidance_lines});
  } catch (...) {
    if (state.subagent_stage_set) static_cast<void>(subagents_->cleanup(*state.subagent_stage_set));
    static_cast<void>(remove_optimize_runtime_dir(runtime_dir));
    throw;
  }
  return state;
}

std::optional<std::string> OptimizeSessionArtifactsManager::record_agent_session(
    const OptimizeSessionArtifactsState& state, const std::string& label,
    const std::optional<std::string>& session_id, const std::string& agent) const {
  return archives_->record_agent_session(state.archive, label, session_id, agent);
}

std::vector<std::string> OptimizeSessionArtifactsManager::archive(const OptimizeSessionArtifactsState& state) const {
  // For a checked session, the report path and history directory are absent, so archive skips
  // them.
  return archives_->archive(state.archive, state.guidance_path(), state.supervisor_report_path,
                            state.supervisor_history_dir);
}

std::vector<std::string> OptimizeSessionArtifactsManager::cleanup_after_archive(
    const OptimizeSessionArtifactsState& state, const char* mode, bool remove_runtime_dir) noexcept {
  std::vector<std::string> warnings;
  try {
    // Archived first, so the snapshot holds this run's guidance text.
    try {
      // archive is virtual and an override may throw, so its failure becomes a warning and cleanup
      // goes on.
      append(warnings, archive(state));
    } catch (const std::exception& error) {
      warnings.push_back(fmt::format("Failed to archive optimize {} logs: {}", mode, error.what()));
    }
    // The runtime directory goes before the guidance and subagent files. mode only labels the
    // failure message.
    if (remove_runtime_dir && state.hidden_opforge_dir) {
      append(warnings, remove_optimize_runtime_dir(*state.hidden_opforge_dir));
    }
    append(warnings, cleanup_session(state));
  } catch (...) {
    // Only an allocation can fail here; the warnings gathered so far stand.
  }
  return warnings;
}

std::vector<std::string> OptimizeSessionArtifactsManager::cleanup_checked_session(
    const OptimizeSessionArtifactsState& state) noexcept {
  // Checked sessions claim no runtime directory, so there is none to remove.
  return cleanup_after_archive(state, "checked", false);
}

std::vector<std::string> OptimizeSessionArtifactsManager::cleanup_supervised_session(
    const OptimizeSessionArtifactsState& state) noexcept {
  return cleanup_after_archive(state, "supervised", true);
}

std::vector<std::string> OptimizeSessionArtifactsManager::cleanup_session(
    const OptimizeSessionArtifactsState& state) noexcept {
  std::vector<std::string> warnings;
  try {
    // The guidance file is cleaned first, then staged subagent files. A subagent failure still
    // keeps the guidance warnings.
    warnings = memory_files_->cleanup(state.memory_file);
    if (state.subagent_stage_set) append(warnings, subagents_->cleanup(*state.subagent_stage_set));
  } catch (...) {
    // Only an allocation can fail here; the warnings gathered so far stand.
  }
  return warnings;
}

std::vector<std::string> OptimizeSessionArtifactsManager::describe_prepare_checked_session(
    const OptimizeSessionArtifactsState& state) {
  // These lines mirror the prepare steps in the same order.
  std::vector<std::string> lines =
      MemoryFileManager::describe_prepare(state.memory_file, "checked optimize guidance file");
  append(lines, subagent_lines("staged", state));
  return lines;
}

std::vector<std::string> OptimizeSessionArtifactsManager::describe_prepare_supervised_session(
    const OptimizeSessionArtifactsState& state) {
  std::vector<std::string> lines =
      MemoryFileManager::describe_prepare(state.memory_file, "supervised optimize guidance file");
  append(lines, subagent_lines("staged", state));
  if (state.supervisor_report_path) {
    lines.push_back(fmt::format("wrote optimize supervisor report {}", display_path(*state.supervisor_report_path)));
  }
  return lines;
}

std::vector<std::string> OptimizeSessionArtifactsManager::describe_cleanup_checked_session(
    const OptimizeSessionArtifactsState& state) {
  std::vector<std::string> lines{
      fmt::format("archiving checked optimize logs to {}", display_path(state.run_archive_dir()))};
  append(lines, describe_cleanup_session(state));
  return lines;
}

std::vector<std::string> OptimizeSessionArtifactsManager::describe_cleanup_supervised_session(
    const OptimizeSessionArtifactsState& state) {
  std::vector<std::string> lines{
      fmt::format("archiving supervised optimize logs to {}", display_path(state.run_archive_dir()))};
  if (state.supervisor_report_path) {
    // The report is listed separately, although removing the runtime tree also removes it.
    lines.push_back(fmt::format("removing temporary optimize file {}", display_path(*state.supervisor_report_path)));
  }
  if (state.hidden_opforge_dir) {
    lines.push_back(fmt::format("removing temporary optimize runtime directory tree {}",
                                display_path(*state.hidden_opforge_dir)));
  }
  append(lines, describe_cleanup_session(state));
  return lines;
}

std::vector<std::string> OptimizeSessionArtifactsManager::describe_cleanup_session(
    const OptimizeSessionArtifactsState& state) {
  // These lines mirror cleanup_session's order: guidance file, then subagent files.
  std::vector<std::string> lines = MemoryFileManager::describe_cleanup(state.memory_file);
  append(lines, subagent_lines("removing staged", state));
  return lines;
}

// Also used by supervised-session rollback. An absent path gives no warnings. A wrong name is
// refused. A non-directory entry is unlinked itself. A real directory is removed bottom-up.
std::vector<std::string> remove_optimize_runtime_dir(const fs::path& directory) noexcept {
  std::vector<std::string> warnings;
  try {
    const fs::file_type type = type_no_follow(directory);
    if (type == fs::file_type::not_found) return warnings;
    if (directory.filename() != kRuntimeDirName) {
      warnings.push_back(
          fmt::format("Refusing to remove unexpected optimize runtime directory {}", display_path(directory)));
      return warnings;
    }
    if (type != fs::file_type::directory) {
      // Something replaced the directory: remove that entry, never what a link points at.
      if (::unlink(directory.c_str()) != 0 && errno != ENOENT) {
        warnings.push_back(fmt::format("Failed to remove temporary optimize directory {}: {}",
                                       display_path(directory), std::strerror(errno)));
      }
      return warnings;
    }
    remove_tree_bottom_up(directory, warnings);
  } catch (...) {
    // Only an allocation can fail here; the warnings gathered so far stand.
  }
  return warnings;
}

}  // namespace opforge
