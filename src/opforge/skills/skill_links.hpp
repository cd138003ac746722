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

struct SkillBackendConfig {
  std::string_view skills_dir;    // workspace-relative, e.g. ".codex/skills"
  std::string_view backend_root;  // e.g. ".codex"
  // A missing skills folder is ours alone: stage the whole bundle into it
  // (names absent) or remove it as a whole afterwards.
  bool copy_bundle_when_missing;
};

// The agent's entry; absent for an unknown agent.
const SkillBackendConfig* skill_backend_config(std::string_view agent_name);

// Workspace-relative skills folder of an agent; an unknown agent is a
// programming error (KeyError).
fs::path staged_skill_dir(std::string_view agent_name);

// What one preparation created, owned by the caller until cleanup.
struct SkillLinkSet {
  std::vector<fs::path> created_paths;  // removed in reverse order
  std::optional<fs::path> temporary_git_dir;
};

class SkillLinkManager {
 public:
  // The bundle of the installation.
  SkillLinkManager();
  explicit SkillLinkManager(const fs::path& skills_root);

  [[nodiscard]] const fs::path& skills_root() const { return skills_root_; }

  // Raises ValueError for an unknown agent or an unusable skills folder,
  // FileNotFoundError for a missing skill, RuntimeError for a failed
  // repository init or copy. Nothing is left behind on failure.
  [[nodiscard]] SkillLinkSet prepare_skills(
      std::string_view agent_name, const fs::path& workspace,
      const std::optional<std::vector<std::string>>& staged_names,
      const std::optional<std::map<std::string, std::string>>& sources) const;

  // Never throws; returns one warning per path it could not remove.
  [[nodiscard]] std::vector<std::string> cleanup(const SkillLinkSet& links) const noexcept;

  [[nodiscard]] static std::vector<std::string> describe_prepare(const SkillLinkSet& links);
  [[nodiscard]] static std::vector<std::string> describe_cleanup(const SkillLinkSet& links);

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
class ScopedSkillLinks {
 public:
  ScopedSkillLinks(const SkillLinkManager& manager, std::string_view agent_name, const fs::path& workspace,
                   const std::optional<std::vector<std::string>>& staged_names,
                   const std::optional<std::map<std::string, std::string>>& sources, bool verbose,
                   OutputSink& diagnostics = standard_error());
  ~ScopedSkillLinks();
  ScopedSkillLinks(const ScopedSkillLinks&) = delete;
  ScopedSkillLinks& operator=(const ScopedSkillLinks&) = delete;

  [[nodiscard]] const SkillLinkSet& links() const { return links_; }

  // Removes the copies now; returns the warnings (already shown). Later calls
  // return nothing.
  std::vector<std::string> finish() noexcept;

 private:
  const SkillLinkManager& manager_;
  SkillLinkSet links_;
  bool verbose_;
  OutputSink& diagnostics_;
  bool finished_ = false;
};

}  // namespace opforge
