#pragma once
// Pulling an agent's session id out of its output, one whole line at a time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace opforge {

// Returns the session id found in a piece of output, or absent.
using SessionIdExtractor = std::function<std::optional<std::string>(std::string_view)>;

// Feeds complete lines of a chunked stream to an extractor until it finds an
// id, so an id cut in two by a read is still found. Memory is bounded: a line
// longer than `max_line_bytes` is offered once, cut to that length, and the
// rest of it is skipped up to the next line break.
class SessionIdLineBuffer {
 public:
  static constexpr std::size_t DEFAULT_MAX_LINE_BYTES = 1 << 20;

  explicit SessionIdLineBuffer(SessionIdExtractor extractor,
                               std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES);

  void feed(std::string_view chunk);
  // Offers an unterminated last line once.
  void finish();

  [[nodiscard]] const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  void offer(std::string_view line);

  SessionIdExtractor extractor_;
  std::size_t max_line_bytes_;
  std::string pending_;
  bool skipping_rest_of_line_ = false;
  std::optional<std::string> session_id_;
};

}  // namespace opforge
