#pragma once
// The run archive `<workspace>/opforge-logs/<run id>/` of one optimize run:
// every launch leaves its session record there, and at the end the run's
// guidance text, supervisor report and supervisor history are copied in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

struct ArchiveState {
  fs::path run_archive_dir;
  std::optional<fs::path> shared_guidance_snapshot_path;

  // Derived; deriving creates nothing.
  [[nodiscard]] std::string run_id() const { return run_archive_dir.filename().string(); }
  [[nodiscard]] fs::path workdir() const { return run_archive_dir.parent_path().parent_path(); }
  [[nodiscard]] fs::path show_output_path() const { return run_archive_dir / "show-output.log"; }
  [[nodiscard]] fs::path trace_path(const std::string& label) const {
    return run_archive_dir / ("trace-" + label + ".jsonl");
  }
  [[nodiscard]] fs::path trace_summary_path(const std::string& label) const {
    return run_archive_dir / ("trace-" + label + ".summary.json");
  }
  [[nodiscard]] fs::path agent_session_path(const std::string& label) const {
    return run_archive_dir / ("agent-session-" + label + ".json");
  }
};

// "optimize-20260314-091502-000123": the UTC time now.
std::string new_optimize_run_id();

// `{"timestamp":...,"session_id":...,"agent":...}` and a newline; a missing
// session id is recorded as "unknown".
std::string agent_session_record(const std::string& timestamp, const std::optional<std::string>& session_id,
                                 const std::string& agent);

class ArchiveManager {
 public:
  using RunIdSource = std::function<std::string()>;

  explicit ArchiveManager(RunIdSource run_id_source = new_optimize_run_id);
  virtual ~ArchiveManager() = default;

  // Describes the archive of a new run; creates nothing.
  ArchiveState prepare(const fs::path& workspace, bool include_shared_guidance_snapshot = false) const;

  // Copies the end-of-run files in. Never throws; returns warnings. An
  // archive directory that holds anything we would not have written is left
  // alone.
  virtual std::vector<std::string> archive(const ArchiveState& state, const fs::path& guidance_path,
                                           const std::optional<fs::path>& supervisor_report_path,
                                           const std::optional<fs::path>& history_dir) const;

  // Writes agent-session-<label>.json; a warning, or absent on success.
  std::optional<std::string> record_agent_session(const ArchiveState& state, const std::string& label,
                                                  const std::optional<std::string>& session_id,
                                                  const std::string& agent) const noexcept;

 private:
  RunIdSource run_id_source_;
};

}  // namespace opforge
