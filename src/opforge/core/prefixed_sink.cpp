#include "opforge/core/prefixed_sink.hpp"

#include <fmt/format.h>

namespace opforge {

PrefixedSink::PrefixedSink(OutputSink& inner, std::string prefix, std::shared_ptr<std::mutex> lock)
    : inner_(inner), prefix_(std::move(prefix)), lock_(std::move(lock)) {
  if (!lock_) lock_ = std::make_shared<std::mutex>();
}

void PrefixedSink::write(std::string_view text) {
  if (text.empty()) return;
  const std::lock_guard<std::mutex> guard(*lock_);
  // Only a line feed starts a new prefixed line: a carriage return (progress
  // bars) rewrites the current line, which already carries the prefix.
  std::string out;
  out.reserve(text.size() + prefix_.size() * 2);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    if (at_line_start_) out += prefix_;
    out.append(text.substr(start, end - start));
    at_line_start_ = newline != std::string_view::npos;
    start = end;
  }
  inner_.write(out);
}

void PrefixedSink::flush() {
  const std::lock_guard<std::mutex> guard(*lock_);
  inner_.flush();
}

std::string batch_line_prefix(std::string_view label) { return fmt::format("[{}] ", label); }

}  // namespace opforge
