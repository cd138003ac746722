/*
 * Opens and feeds the append-only log of streamed console text. show_output_log_path picks the
 * file from the request; open_show_output_log returns an empty holder for interactive or
 * non-streaming requests and the open file otherwise. write_show_output_chunk appends each piece
 * through the stream pointer the holder hands out, which is null when the holder is empty.
 */
#include "opforge/core/show_output_log.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

fs::path show_output_log_path(const AgentRequest& request) {
  const fs::path logs = request.workdir / "opforge-logs";
  if (request.run_id.empty()) {
    return logs / fmt::format("{}.show-output.log", command_value(request.command_kind));
  }
  // With run id r1 and label a this gives <workdir>/opforge-logs/r1/show-output-a.log.
  const std::string name = request.show_output_label.empty()
                               ? std::string("show-output.log")
                               : fmt::format("show-output-{}.log", request.show_output_label);
  return logs / request.run_id / name;
}

ShowOutputLog::ShowOutputLog(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    throw RuntimeError(fmt::format("Cannot create show-output log directory {}: {}",
                                   display_path(path.parent_path()), error.message()));
  }
  // Binary append mode writes the bytes unchanged and never truncates earlier launches' text.
  file_.emplace(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!*file_) {
    // errno is read before reset, since destroying the stream could overwrite it.
    const int saved_errno = errno;
    file_.reset();
    throw RuntimeError(fmt::format("Cannot open show-output log {}: {}", display_path(path),
                                   std::strerror(saved_errno)));
  }
}

ShowOutputLog open_show_output_log(const AgentRequest& request) {
  if (request.interact || !request.stream_output) return {};
  return ShowOutputLog(show_output_log_path(request));
}

void write_show_output_chunk(std::ostream* stream, std::string_view text) {
  if (stream == nullptr || text.empty()) return;
  stream->write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed per chunk so the file is current while the launch still runs.
  stream->flush();
}

}  // namespace opforge
