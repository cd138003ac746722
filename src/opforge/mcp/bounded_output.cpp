/*
 * Caps the memory of one captured stream while still feeding every complete line to the callback.
 * append scans lines over all bytes first, then stores bytes whole until the total passes
 * kWholeLimit; after that kept_ stays fixed as the head and later bytes go to tail_. text() joins
 * the head, a count of the bytes left out and the last kKeptEnd bytes.
 */
#include "opforge/mcp/bounded_output.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/utf8_repair.hpp"

namespace opforge {

void BoundedOutput::append(std::string_view bytes) {
  scan_lines(bytes);
  total_ += bytes.size();
  if (total_ <= kWholeLimit) {
    kept_.append(bytes);
    return;
  }
  // Crossing the limit: the head is the first kKeptEnd bytes, everything after
  // it starts the tail. Later appends find the head complete.
  if (kept_.size() < kKeptEnd) {
    const std::size_t take = std::min(kKeptEnd - kept_.size(), bytes.size());
    kept_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  } else if (kept_.size() > kKeptEnd) {
    // If kept_ already holds more than the head, for example 6 MiB, its bytes past 4 MiB move to
    // the front of the tail.
    tail_.assign(kept_, kKeptEnd, std::string::npos);
    kept_.resize(kKeptEnd);
  }
  tail_.append(bytes);
  // Trimming only when twice the size keeps appends linear.
  if (tail_.size() > 2 * kKeptEnd) tail_.erase(0, tail_.size() - kKeptEnd);
}

void BoundedOutput::scan_lines(std::string_view bytes) {
  if (!on_line_) return;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!line_cut_) {
      // line_ never grows past kLineLimit, so room cannot underflow; once a line is cut, its
      // remaining bytes are dropped until the newline.
      const std::size_t room = kLineLimit - line_.size();
      line_.append(piece.substr(0, room));
      line_cut_ = piece.size() > room;
    }
    if (end == std::string_view::npos) return;
    on_line_(line_);
    line_.clear();
    line_cut_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void BoundedOutput::finish() {
  if (on_line_ && !line_.empty()) on_line_(line_);
  line_.clear();
  line_cut_ = false;
}

std::string BoundedOutput::text() const {
  if (total_ <= kWholeLimit) return repair_utf8(kept_);
  // Past the limit the head is exactly kKeptEnd bytes and the tail at least that many; each end is
  // repaired on its own because either cut may split a UTF-8 sequence.
  const std::string_view tail = std::string_view(tail_).substr(tail_.size() - kKeptEnd);
  const std::size_t left_out = total_ - kept_.size() - tail.size();
  return repair_utf8(kept_) + fmt::format("\n[... {} bytes of output left out ...]\n", left_out) +
         repair_utf8(tail);
}

}  // namespace opforge
