#pragma once
// One captured stream of a tool's child. Up to kWholeLimit bytes it is kept
// whole; beyond that the first and last kKeptEnd bytes are kept around a line
// saying how much was left out, so a flooding harness cannot exhaust memory.
// Lines are handed to a callback as they complete, over the whole stream, so
// marker lines are found even in the part that is left out.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace opforge {

class BoundedOutput {
 public:
  static constexpr std::size_t kWholeLimit = std::size_t{8} << 20U;
  static constexpr std::size_t kKeptEnd = std::size_t{4} << 20U;
  // A line longer than this is cut before it reaches the callback: marker
  // lines are short, and the rest of a huge line matters to nobody.
  static constexpr std::size_t kLineLimit = std::size_t{64} << 10U;

  using LineCallback = std::function<void(std::string_view line)>;

  explicit BoundedOutput(LineCallback on_line = {}) : on_line_(std::move(on_line)) {}

  void append(std::string_view bytes);
  // Hands over a last line without a line break; call once at the end.
  void finish();
  // The kept text as valid UTF-8 (invalid bytes become U+FFFD).
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::size_t total_bytes() const { return total_; }

 private:
  void scan_lines(std::string_view bytes);

  LineCallback on_line_;
  std::string kept_;  // whole stream, or its head once past the limit
  std::string tail_;  // the latest bytes once past the limit (trimmed lazily)
  std::size_t total_ = 0;
  std::string line_;
  bool line_cut_ = false;
};

}  // namespace opforge
