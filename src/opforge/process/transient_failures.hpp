#pragma once
// Texts by which an agent says that a failure will likely pass if the same
// launch is tried again later (rate limits, exhausted provider retries).
#include <array>
#include <string>
#include <string_view>

#include "opforge/core/ascii_text.hpp"

namespace opforge {

inline constexpr std::array<std::string_view, 3> TRANSIENT_AGENT_FAILURE_PATTERNS = {
    "429 too many requests",
    "exceeded retry limit",
    "rate limit",
};

// True when any pattern occurs in `lowered_text`; callers lower-case first.
bool contains_transient_agent_failure_text(std::string_view lowered_text);


// Watches live output for a pattern across reads: keeps the last
// `capacity` lower-cased bytes, so a pattern split over two chunks is still
// seen, while a flood of output costs no memory. Once set, the flag stays.
class TransientFailureWindow {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;

  explicit TransientFailureWindow(std::size_t capacity = DEFAULT_CAPACITY);

  // Adds a decoded chunk; returns whether a pattern has been seen so far.
  bool feed(std::string_view chunk);
  [[nodiscard]] bool seen() const { return seen_; }

 private:
  std::size_t capacity_;
  std::string window_;
  bool seen_ = false;
};

}  // namespace opforge
