#pragma once
#include <string>
#include <string_view>

namespace opforge {

// Turns an agent's raw standard output into the text shown and kept.
//
// The process runner feeds every chunk as it is read, cut wherever the read
// fell (mid-line, even mid-character), with `flush` false; the filter returns
// the text to show now, possibly empty, and may hold back an incomplete line.
// When the output ends it is called once more with empty text and `flush`
// true and returns whatever it still holds. A filter serves one launch and is
// fed by one thread at a time.
class OutputFilter {
 public:
  virtual ~OutputFilter() = default;
  virtual std::string feed(std::string_view text, bool flush) = 0;
};

}  // namespace opforge
