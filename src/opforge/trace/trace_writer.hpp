#pragma once
// Appends the events of one writer to a trace file through a descriptor kept
// open between events. A stream parser writes thousands of events a run, and
// opening the file for each one cost more than everything else it does.
#include <filesystem>
#include <optional>

#include "opforge/core/json_text.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge {

namespace fs = std::filesystem;

class TraceWriter {
 public:
  // Without a path every append does nothing. With `buffered`, appended
  // lines wait for flush() (or the destructor) and go out together.
  explicit TraceWriter(std::optional<fs::path> trace_path, bool buffered = false);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  [[nodiscard]] bool enabled() const { return path_.has_value(); }

  // Appends `event` as one compact line with the rules of
  // append_trace_event: "timestamp" added when missing, directories created,
  // one write(2) on an O_APPEND descriptor so the lines of other writers
  // (hook processes) never interleave with ours, false when the event is
  // lost. A file that cannot be opened is tried again at the next write.
  bool append(Json event);
  // The same for a line already made, its line feed included (TraceLine).
  bool append_line(std::string line);

  // Writes the held lines in one write(2); false when they were lost.
  bool flush();

 private:
  bool write_lines(const std::string& lines);

  std::optional<fs::path> path_;
  bool buffered_;
  std::string held_;
  UniqueFd fd_;
};

}  // namespace opforge
