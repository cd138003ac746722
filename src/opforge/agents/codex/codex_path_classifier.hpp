#pragma once
// Where a path an agent touched lies in the operator workspace, and what kind
// of file it is: staged skill material, round artifacts, logs or sources.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace opforge {

namespace fs = std::filesystem;

// Resolves the paths an agent names against its workspace and shows them as
// the trace stores them.
class WorkspacePaths {
 public:
  // An empty root means no workspace is known: relative paths then resolve
  // against the current directory and every path displays absolute.
  explicit WorkspacePaths(const std::string& workspace_root);

  // Absent for a path that cannot name one file: empty, or holding a glob
  // character ("*", "?", "{", "}"). "~" expands; links and ".." resolve.
  [[nodiscard]] std::optional<fs::path> resolve(std::string_view raw) const;

  // Workspace-relative with forward slashes when inside the workspace, else
  // the absolute path with forward slashes.
  [[nodiscard]] std::string display(const fs::path& resolved) const;

  // The display form of a resolvable path, else the raw text.
  [[nodiscard]] std::string display_or_raw(std::string_view raw) const;

 private:
  // Agents name the same few files over and over, and resolving one walks
  // the file system component by component; so each raw path is resolved
  // once (up to a bound, for agents that touch endless paths).
  struct Resolved {
    fs::path path;
    std::optional<std::string> display;
  };
  static constexpr std::size_t kRemembered = 4096;

  std::optional<fs::path> root_;
  mutable std::unordered_map<std::string, Resolved> resolved_;
};

struct ReadPathClass {
  std::string path_class;  // skill_md, skill_reference, ..., workspace_source
  std::optional<std::string> skill_name;
};

// Class of a file a command read, from its display form.
ReadPathClass classify_read_path(std::string_view display_path);

// round_artifact, test_harness, bench_harness, documentation, metadata,
// operator or unknown, from an edited file's display form.
std::string classify_edit_path(std::string_view display_path);

}  // namespace opforge
