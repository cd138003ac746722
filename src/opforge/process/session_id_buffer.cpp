/*
 * Splits chunked output into lines and offers each whole line to the extractor until it returns an
 * id. A partial line waits in pending_, capped at max_line_bytes_. After an overlong line is
 * offered, the rest of it up to the next newline is skipped. finish must follow the last chunk so
 * an unterminated tail is offered too.
 */
#include "opforge/process/session_id_buffer.hpp"

#include <algorithm>

namespace opforge {

SessionIdLineBuffer::SessionIdLineBuffer(SessionIdExtractor extractor, std::size_t max_line_bytes)
    : extractor_(std::move(extractor)), max_line_bytes_(max_line_bytes) {}

void SessionIdLineBuffer::offer(std::string_view line) {
  if (session_id_ || !extractor_) return;
  session_id_ = extractor_(line);
}

void SessionIdLineBuffer::feed(std::string_view chunk) {
  if (session_id_ || !extractor_) return;
  while (!chunk.empty() && !session_id_) {
    const std::size_t newline = chunk.find('\n');
    if (skipping_rest_of_line_) {
      if (newline == std::string_view::npos) return;
      skipping_rest_of_line_ = false;
      chunk.remove_prefix(newline + 1);
      continue;
    }
    if (newline == std::string_view::npos) {
      // Example with a cap of 8: 5 bytes are pending and the chunk "abcdef" has no newline. Only
      // "abc" is appended, pending_ reaches 8, it is offered, and skipping begins.
      pending_.append(chunk.substr(0, max_line_bytes_ - std::min(pending_.size(), max_line_bytes_)));
      if (pending_.size() >= max_line_bytes_) {
        // An endless line: let the extractor see its head, then drop the rest.
        offer(pending_);
        pending_.clear();
        skipping_rest_of_line_ = true;
      }
      return;
    }
    // The line keeps its trailing newline, so the extractor sees it.
    const std::string_view line = chunk.substr(0, newline + 1);
    chunk.remove_prefix(newline + 1);
    if (pending_.empty()) {
      offer(line);
    } else {
      // A continued line is capped the same way. No skipping is needed here, because the newline
      // has already ended the line.
      pending_.append(line.substr(0, max_line_bytes_ - std::min(pending_.size(), max_line_bytes_)));
      offer(pending_);
      pending_.clear();
    }
  }
}

void SessionIdLineBuffer::finish() {
  if (!pending_.empty()) offer(pending_);
  pending_.clear();
}

}  // namespace opforge
