#include "opforge/trace/trace_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "opforge/core/time_text.hpp"
#include "opforge/trace/trace_line.hpp"

namespace opforge {
namespace {

// One write(2) of the whole line; retried only while nothing was written.
ssize_t write_once(int fd, const std::string& line) {
  for (;;) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    return written;
  }
}

// Takes a short write's fragment back out, so the file ends at a line
// boundary again: completing it later would land the rest after whatever
// another writer appended meanwhile, and the next line would be glued onto
// the half line. With O_APPEND our offset is the fragment's end; when another
// writer has appended since, the file is left as it is.
void remove_fragment(int fd, ssize_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat status {};
  if (end < written || ::fstat(fd, &status) != 0 || status.st_size != end) return;
  while (::ftruncate(fd, end - written) != 0 && errno == EINTR) {
  }
}

}  // namespace

TraceWriter::TraceWriter(std::optional<fs::path> trace_path, bool buffered) : buffered_(buffered) {
  if (trace_path && !trace_path->empty()) path_ = std::move(trace_path);
}

TraceWriter::~TraceWriter() { flush(); }

bool TraceWriter::append(Json event) {
  if (!path_) return false;
  if (event.is_object() && !event.contains("timestamp")) event["timestamp"] = utc_timestamp();
  return append_line(compact_trace_text(event) + "\n");
}

bool TraceWriter::append_line(std::string line) {
  if (!path_) return false;
  if (!buffered_) return write_lines(line);
  held_ += line;
  constexpr std::size_t kMostHeld = 64 * 1024;
  return held_.size() < kMostHeld || flush();
}

bool TraceWriter::flush() {
  if (held_.empty()) return true;
  const bool written = write_lines(held_);
  held_.clear();
  return written;
}

bool TraceWriter::write_lines(const std::string& lines) {
  if (!fd_.valid()) {
    std::error_code ignored;
    if (path_->has_parent_path()) fs::create_directories(path_->parent_path(), ignored);
    fd_ = UniqueFd(::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_.valid()) return false;
  }
  const ssize_t written = write_once(fd_.get(), lines);
  if (written == static_cast<ssize_t>(lines.size())) return true;
  if (written > 0) remove_fragment(fd_.get(), written);
  return false;
}

}  // namespace opforge
