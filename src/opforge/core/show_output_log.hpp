#pragma once
// The show-output log: a per-launch file in the workspace that receives
// exactly the text streamed to the console, so a run can be read afterwards.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "opforge/core/agent_records.hpp"

namespace opforge {

namespace fs = std::filesystem;

// <workdir>/opforge-logs/<run id>/show-output[-<label>].log, or
// <workdir>/opforge-logs/<command>.show-output.log without a run id.
fs::path show_output_log_path(const AgentRequest& request);

// Holds the log open for appending while it lives. Empty for interactive and
// non-streaming launches, which show nothing to record.
class ShowOutputLog {
 public:
  ShowOutputLog() = default;
  explicit ShowOutputLog(const fs::path& path);

  // The open stream, or null when there is none.
  [[nodiscard]] std::ostream* stream() { return file_ ? &*file_ : nullptr; }
  [[nodiscard]] explicit operator bool() const { return file_.has_value(); }

 private:
  std::optional<std::ofstream> file_;
};

// Creates the parent directories and opens the log when the request streams
// non-interactively; raises RuntimeError when the file cannot be opened.
ShowOutputLog open_show_output_log(const AgentRequest& request);

// Appends `text` unchanged and flushes at once; nothing without a stream or text.
void write_show_output_chunk(std::ostream* stream, std::string_view text);

}  // namespace opforge
