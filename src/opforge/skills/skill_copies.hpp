#pragma once
// Copies the staged skills into the folder where an agent discovers project
// skills, and removes exactly what was created again after the run, so the
// workspace is left as it was. A workspace's own skill of the same name wins
// and is never touched.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Where an agent discovers project skills in a workspace. The agents' rows
// live in their backend table, a layer above; callers pass the row's folder.
struct AgentSkillFolder {
  // Workspace-relative, e.g. ".codex/skills"; its parent is the agent's own
  // folder, created and removed with it when the workspace has none.
  std::string_view skills_dir;
  // A missing skills folder is ours alone: stage the whole bundle into it
  // (names absent) or remove it as a whole afterwards.
  bool copy_bundle_when_missing;
};

// What one preparation created, owned by the caller until cleanup.
struct SkillCopySet {
  std::vector<fs::path> created_paths;  // removed in reverse order
  std::optional<fs::path> temporary_git_dir;
};

class SkillCopier {
 public:
  // The bundle of the installation.
  SkillCopier();
  explicit SkillCopier(const fs::path& skills_root);

  [[nodiscard]] const fs::path& skills_root() const { return skills_root_; }

  // Raises ValueError for an unusable skills folder,
  // FileNotFoundError for a missing skill, RuntimeError for a failed
  // repository init or copy. Nothing is left behind on failure.
  [[nodiscard]] SkillCopySet prepare_skills(
      const AgentSkillFolder& folder, const fs::path& workspace,
      const std::optional<std::vector<std::string>>& staged_names,
      const std::optional<std::map<std::string, std::string>>& sources) const;

  // Never throws; returns one warning per path it could not remove.
  [[nodiscard]] std::vector<std::string> cleanup(const SkillCopySet& copies) const noexcept;

  [[nodiscard]] static std::vector<std::string> describe_prepare(const SkillCopySet& copies);
  [[nodiscard]] static std::vector<std::string> describe_cleanup(const SkillCopySet& copies);

 private:
  // (staged name, bundle folder) pairs in copy order; a missing folder raises.
  [[nodiscard]] std::vector<std::pair<std::string, fs::path>> select_skills(
      const std::optional<std::vector<std::string>>& staged_names,
      const std::optional<std::map<std::string, std::string>>& sources) const;

  fs::path skills_root_;
};

// Prepares on construction and runs the cleanup protocol exactly once: on
// finish(), or on destruction (exceptions and interrupts included). Verbose
// runs show what was created and what is removed; cleanup warnings are always
// shown under `skills`.
class ScopedSkillCopies {
 public:
  ScopedSkillCopies(const SkillCopier& copier, const AgentSkillFolder& folder, const fs::path& workspace,
                    const std::optional<std::vector<std::string>>& staged_names,
                    const std::optional<std::map<std::string, std::string>>& sources, bool verbose,
                    OutputSink& diagnostics = standard_error());
  ~ScopedSkillCopies();
  ScopedSkillCopies(const ScopedSkillCopies&) = delete;
  ScopedSkillCopies& operator=(const ScopedSkillCopies&) = delete;

  [[nodiscard]] const SkillCopySet& copies() const { return copies_; }

  // Removes the copies now; returns the warnings (already shown). Later calls
  // return nothing.
  std::vector<std::string> finish() noexcept;

 private:
  const SkillCopier& copier_;
  SkillCopySet copies_;
  bool verbose_;
  OutputSink& diagnostics_;
  bool finished_ = false;
};

}  // namespace opforge
