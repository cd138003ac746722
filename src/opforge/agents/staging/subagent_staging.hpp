#pragma once
// Subagent definition files in an agent's workspace folder for the length of
// a run. Staging creates exactly what was missing and cleanup removes exactly
// that again, so every file and directory that existed before stays as it was.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

struct RenderedSubagent {
  fs::path relative_path;  // inside the workspace, e.g. .codex/agents/<id>.toml
  std::string content;
};

struct SubagentDefinition {
  std::string id;
  std::vector<std::string> supported_backends;
  // Called only for a supported backend.
  std::function<RenderedSubagent(const std::string& agent)> render;
};

struct SubagentStageSet {
  // Directories and files created, parents before children.
  std::vector<fs::path> created_paths;

  // The staged definition files (not their directories).
  [[nodiscard]] std::vector<fs::path> staged_files() const;
};

class SubagentManager {
 public:
  virtual ~SubagentManager() = default;

  // Writes each definition that supports `agent`. An existing file or link at
  // a target, or a linked directory on the way to it, raises ValueError
  // "Existing subagent file must not be overwritten: {path}"; on any failure
  // what was created so far is removed again.
  virtual SubagentStageSet prepare(const std::string& agent, const fs::path& workspace,
                                   const std::vector<SubagentDefinition>& definitions);

  // Never throws: one warning per path that could not be removed. A created
  // directory that is no longer empty stays.
  virtual std::vector<std::string> cleanup(const SubagentStageSet& stage_set) noexcept;
};

}  // namespace opforge
