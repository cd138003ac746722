#include "opforge/trace/trace_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "opforge/core/time_text.hpp"
#include "opforge/trace/utf8_repair.hpp"

namespace opforge {
namespace {

bool has_invalid_utf8(const Json& value) {
  if (value.is_string()) return !is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!is_valid_utf8(key) || has_invalid_utf8(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_invalid_utf8(element)) return true;
    }
  }
  return false;
}

// Bytes that are not UTF-8 (binary command output, say) would make the whole
// line unreadable for every reader, so they are replaced before writing.
Json with_valid_utf8(const Json& value) {
  if (value.is_string()) return repair_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& item : value.items()) copy[repair_utf8(item.key())] = with_valid_utf8(item.value());
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) copy.push_back(with_valid_utf8(element));
    return copy;
  }
  return value;
}

std::string trace_line(const Json& event) {
  DumpOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  std::string line = has_invalid_utf8(event) ? dumps(with_valid_utf8(event), options) : dumps(event, options);
  line += '\n';
  return line;
}

// One write(2) of the whole line; retried only while nothing was written.
ssize_t write_once(int fd, const std::string& line) {
  for (;;) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    return written;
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
  if (!buffered_) return write_lines(trace_line(event));
  held_ += trace_line(event);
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
  // A short write is not completed: the rest would land after whatever another
  // writer appended meanwhile. A lone line feed closes the fragment instead.
  if (written > 0) write_once(fd_.get(), "\n");
  return false;
}

}  // namespace opforge
