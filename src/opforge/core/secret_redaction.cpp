#include "opforge/core/secret_redaction.hpp"

namespace opforge {

std::string Redactor::operator()(std::string text) const {
  if (secret_.empty()) return text;
  for (std::size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at + 3)) {
    text.replace(at, secret_.size(), "***");
  }
  return text;
}

void RedactedTail::append(std::string_view bytes) {
  held_.append(bytes);
  held_ = redact_(std::move(held_));
  // A secret that begins before the last (size - 1) bytes has arrived whole
  // and was replaced above, so everything before them is safe to keep.
  const std::size_t keep = redact_.secret_size() > 0 ? redact_.secret_size() - 1 : 0;
  if (held_.size() > keep) {
    redacted_.append(held_, 0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
  }
  if (redacted_.size() > limit_) redacted_.erase(0, redacted_.size() - limit_);
}

std::string RedactedTail::text() const {
  std::string tail = redacted_ + held_;
  if (tail.size() > limit_) tail.erase(0, tail.size() - limit_);
  return tail;
}

}  // namespace opforge
