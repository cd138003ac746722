#pragma once
// Which files of an optimize workspace go to the analysis server, and which
// candidates were left out and why.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

struct IncludedFile {
  std::string member;  // workspace-relative, "/"-separated, never absolute or ".."
  fs::path source;     // where the bytes are read from
  std::uintmax_t size = 0;
  bool show_output_log = false;  // masked for secrets before it is archived
  // The file as collected; packing refuses anything else found at `source`
  // by then (a link swapped in could otherwise send an outside file).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct ExcludedEntry {
  std::string path;  // workspace-relative
  std::string reason;
  bool operator==(const ExcludedEntry&) const = default;
};

struct CollectedUpload {
  fs::path workspace;
  std::optional<fs::path> operator_file;
  std::vector<IncludedFile> included_files;  // collection order
  std::vector<ExcludedEntry> excluded_entries;

  [[nodiscard]] std::uintmax_t total_bytes() const;
};

// The reason a workspace-relative path is left out, or absent when it is kept.
std::optional<std::string> upload_exclusion_reason(const fs::path& relative);

// Raises ValueError when `workspace` is missing, not a directory, or holds
// neither baseline/ nor an opt-round-* directory. Candidates that resolve
// outside the workspace, or are not regular files, are dropped silently.
CollectedUpload collect_workspace_upload_files(const fs::path& workspace);

}  // namespace opforge
