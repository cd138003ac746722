#include "opforge/agents/stream/stream_line_cutter.hpp"

namespace opforge {

std::string StreamLineCutter::feed(std::string_view text, bool flush, const LineHandler& on_line) {
  std::string shown;
  if (passing_long_line_) {
    // The rest of an oversized line is plain text: shown as it arrives.
    const std::size_t end = text.find('\n');
    shown.append(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    if (end == std::string_view::npos) {
      if (flush) passing_long_line_ = false;
      return shown;
    }
    passing_long_line_ = false;
    text.remove_prefix(end + 1);
  }
  // The held-back text has no line feed, so only the new text is searched:
  // a long line arriving in many small reads stays linear.
  const std::size_t search_from = buffer_.size();
  buffer_.append(text);
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n', search_from); end != std::string::npos;
       end = buffer_.find('\n', start)) {
    shown += on_line(std::string_view(buffer_).substr(start, end + 1 - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kLongestHeldLine) {
    shown += buffer_;
    buffer_.clear();
    passing_long_line_ = true;
  }
  if (flush) {
    if (!buffer_.empty()) shown += on_line(buffer_);
    buffer_.clear();
    passing_long_line_ = false;
  }
  return shown;
}

}  // namespace opforge
