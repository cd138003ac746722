#pragma once
// Everything an optimize run places in its workspace for the whole run, and
// takes away again: the guidance file, the runtime directory `.opforge/` of
// supervised runs, the perf-diagnosis subagent files, and the run archive
// under `opforge-logs/<run id>/`.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/staging/subagent_staging.hpp"
#include "opforge/optimize/guidance_file.hpp"
#include "opforge/optimize/run_archive.hpp"

namespace opforge {

namespace fs = std::filesystem;

// What one run's artifacts depend on. The guidance line groups are built by
// the optimize prompt builders from the compiler source, CANN and knowledge
// skill settings of the run.
struct OptimizeSessionSettings {
  std::string agent;
  OptimizeTarget target = OptimizeTarget::kernel;
  bool cann_enabled = false;
  bool subagent_enabled = false;
  GuidanceLineGroups guidance_lines;
};

// The settings of one run, its guidance line groups built from the optimize
// prompt lines: the compiler source lines need both path and commit, and the
// high-priority reminders come from the knowledge skill's cards in
// `skills_dir` (none without a skill name).
OptimizeSessionSettings optimize_session_settings(const std::string& agent, OptimizeTarget target,
                                                  const std::optional<fs::path>& compiler_source_path,
                                                  const std::optional<std::string>& compiler_source_commit,
                                                  bool cann_enabled, bool subagent_enabled,
                                                  const std::optional<std::string>& knowledge_skill_name,
                                                  const fs::path& skills_dir);

struct OptimizeSessionArtifactsState {
  MemoryFileState memory_file;
  ArchiveState archive;
  std::optional<SubagentStageSet> subagent_stage_set;
  // Supervised runs only.
  std::optional<fs::path> hidden_opforge_dir;
  std::optional<fs::path> supervisor_report_path;
  std::optional<fs::path> supervisor_history_dir;

  [[nodiscard]] const fs::path& guidance_path() const { return memory_file.guidance_path; }
  [[nodiscard]] const std::optional<fs::path>& backup_path() const { return memory_file.backup_path; }
  [[nodiscard]] bool created_guidance() const { return memory_file.created_guidance; }
  [[nodiscard]] const fs::path& run_archive_dir() const { return archive.run_archive_dir; }
  [[nodiscard]] fs::path agent_session_path(const std::string& label) const {
    return archive.agent_session_path(label);
  }
  [[nodiscard]] fs::path trace_path(const std::string& label) const { return archive.trace_path(label); }
  [[nodiscard]] fs::path trace_summary_path(const std::string& label) const {
    return archive.trace_summary_path(label);
  }
  [[nodiscard]] const std::optional<fs::path>& shared_guidance_snapshot_path() const {
    return archive.shared_guidance_snapshot_path;
  }
  // Warnings of the preparation that did not stop it (shown under `agents`).
  [[nodiscard]] const std::vector<std::string>& prepare_warnings() const { return memory_file.warnings; }
  // Staged subagent paths, then the supervisor report.
  [[nodiscard]] std::vector<fs::path> created_paths() const;
};

class OptimizeSessionArtifactsManager {
 public:
  explicit OptimizeSessionArtifactsManager(std::shared_ptr<MemoryFileManager> memory_files = nullptr,
                                           std::shared_ptr<ArchiveManager> archives = nullptr,
                                           std::shared_ptr<SubagentManager> subagents = nullptr);

  // Each undoes what it created before letting a failure through.
  OptimizeSessionArtifactsState prepare_checked_session(const fs::path& workspace,
                                                        const OptimizeSessionSettings& settings);
  // Raises ValueError when `.opforge/` holds anything or is a link.
  OptimizeSessionArtifactsState prepare_supervised_session(const fs::path& workspace,
                                                           const OptimizeSessionSettings& settings);

  [[nodiscard]] std::optional<std::string> record_agent_session(const OptimizeSessionArtifactsState& state,
                                                                const std::string& label,
                                                                const std::optional<std::string>& session_id,
                                                                const std::string& agent) const;

  // None of these throws; each returns its warnings in order.
  std::vector<std::string> cleanup_checked_session(const OptimizeSessionArtifactsState& state) noexcept;
  std::vector<std::string> cleanup_supervised_session(const OptimizeSessionArtifactsState& state) noexcept;
  std::vector<std::string> archive(const OptimizeSessionArtifactsState& state) const;
  std::vector<std::string> cleanup_session(const OptimizeSessionArtifactsState& state) noexcept;

  static std::vector<std::string> describe_prepare_checked_session(const OptimizeSessionArtifactsState& state);
  static std::vector<std::string> describe_prepare_supervised_session(const OptimizeSessionArtifactsState& state);
  static std::vector<std::string> describe_cleanup_checked_session(const OptimizeSessionArtifactsState& state);
  static std::vector<std::string> describe_cleanup_supervised_session(const OptimizeSessionArtifactsState& state);
  static std::vector<std::string> describe_cleanup_session(const OptimizeSessionArtifactsState& state);

 private:
  std::optional<SubagentStageSet> prepare_subagents(const fs::path& workspace,
                                                    const OptimizeSessionSettings& settings);
  std::vector<std::string> cleanup_after_archive(const OptimizeSessionArtifactsState& state, const char* mode,
                                                 bool remove_runtime_dir) noexcept;

  std::shared_ptr<MemoryFileManager> memory_files_;
  std::shared_ptr<ArchiveManager> archives_;
  std::shared_ptr<SubagentManager> subagents_;
};

// Removes `.opforge/` bottom-up without following links; every problem is a
// warning and none stops the walk. A directory of any other name is refused.
std::vector<std::string> remove_optimize_runtime_dir(const fs::path& directory) noexcept;

}  // namespace opforge
