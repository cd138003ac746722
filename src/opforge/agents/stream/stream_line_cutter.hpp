#pragma once
// Cutting an agent's raw standard output, which arrives in reads that end
// anywhere, into whole lines for a line-by-line event parser.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace opforge {

class StreamLineCutter {
 public:
  // The text to show for one whole line (its line feed included).
  using LineHandler = std::function<std::string(std::string_view)>;

  // A line longer than this without a line feed is passed through as text:
  // no event is this large, and holding it would only let one endless line
  // eat our memory.
  static constexpr std::size_t kLongestHeldLine = 4 * 1024 * 1024;

  // Hands every complete line of the text seen so far to `on_line` and
  // returns what it shows, concatenated. An incomplete last line (and so any
  // character split across reads) is held back until it is complete; with
  // `flush` set it is handed over as it is.
  std::string feed(std::string_view text, bool flush, const LineHandler& on_line);

 private:
  std::string buffer_;
  bool passing_long_line_ = false;
};

}  // namespace opforge
