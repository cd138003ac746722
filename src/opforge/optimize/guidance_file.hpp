#pragma once
// The guidance file an optimize run writes into the workspace for its agents
// (AGENTS.md, or CLAUDE.md for claude) and the user's own file it puts back
// afterwards, byte for byte. Nothing is ever written through a link: a linked
// guidance file is moved aside as a link and moved back.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/optimize/guidance_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct MemoryFileState {
  fs::path guidance_path;
  // Where the user's file waits while the run's file is in place.
  std::optional<fs::path> backup_path;
  bool created_guidance = false;  // no file existed before
  // The backup is one an interrupted earlier run made, not this run.
  bool backup_from_earlier_run = false;
  // Problems found while preparing that did not stop it.
  std::vector<std::string> warnings;
};

class MemoryFileManager {
 public:
  virtual ~MemoryFileManager() = default;

  static std::string guidance_filename(const std::string& agent);

  // Supervised runs.
  virtual MemoryFileState prepare_shared(const fs::path& workspace, const std::string& agent,
                                         const GuidanceContent& content);
  // Checked runs.
  virtual MemoryFileState prepare_round_gated(const fs::path& workspace, const std::string& agent,
                                              const GuidanceContent& content, bool include_supervisor_handoff = true);

  // Never throws; the returned warnings say what could not be undone.
  virtual std::vector<std::string> cleanup(const MemoryFileState& state) noexcept;

  static std::vector<std::string> describe_prepare(const MemoryFileState& state, const std::string& description);
  static std::vector<std::string> describe_cleanup(const MemoryFileState& state);

 protected:
  virtual MemoryFileState prepare(const fs::path& workspace, const std::string& agent, const std::string& text);
};

}  // namespace opforge
