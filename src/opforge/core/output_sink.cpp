/*
 * FdSink writes straight to a descriptor and StringSink appends to memory, each under its own
 * mutex. standard_output and standard_error each create one FdSink on first use.
 */
#include "opforge/core/output_sink.hpp"

#include <cerrno>
#include <unistd.h>

namespace opforge {

FdSink::FdSink(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

void FdSink::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  while (!text.empty()) {
    // A short write leaves the rest of text for the next pass of the loop.
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not worth failing the command over
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void StringSink::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
}

std::string StringSink::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

OutputSink& standard_output() {
  static FdSink sink(STDOUT_FILENO);
  return sink;
}

OutputSink& standard_error() {
  static FdSink sink(STDERR_FILENO);
  return sink;
}

}  // namespace opforge
