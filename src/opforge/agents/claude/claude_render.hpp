#pragma once
// The readable timeline of a Claude run: text, thinking and tool blocks as
// shown on the console, in the show-output log and in captured output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/environment.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {

inline constexpr const char* kShowOutputThinkingVariable = "OPFORGE_SHOW_OUTPUT_THINKING";

// How much of the model's thinking is shown.
enum class ThinkingMode { off, full, excerpt, summary, presence };

// The value trimmed and lower-cased; anything unknown means full.
ThinkingMode parse_thinking_mode(std::string_view value);
// OPFORGE_SHOW_OUTPUT_THINKING of the request's extra environment, else of
// our own environment, else full.
ThinkingMode thinking_mode_for(const std::optional<EnvironmentMap>& extra_env);

// An output cut for showing: over the limit it keeps limit - 80 characters
// and ends with a "<truncated>" line.
struct Excerpt {
  std::string text;
  bool truncated = false;
};
Excerpt claude_excerpt(std::string_view text, std::size_t limit = 2000);

// "  {label}: {text}" for one line, else "  {label} excerpt:" and the lines
// indented by four blanks; a cut excerpt adds an "omitted:" line.
std::vector<std::string> excerpt_lines(const Excerpt& excerpt, std::string_view label);

enum class ClaudeToolKind { command, file_access, edit, other };
ClaudeToolKind claude_tool_kind(std::string_view tool);

// stderr, stdout and the content text joined by line feeds, empty parts left
// out: where the return code and the error line of a result are looked for.
std::string tool_result_search_text(std::string_view stderr_text, std::string_view stdout_text,
                                    std::string_view content_text);

// What a tool-end block shows.
struct ClaudeToolEnd {
  std::string tool;
  std::string status;  // "ok", "error" or "unknown"
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> return_code;
  std::string stdout_text;
  std::string stderr_text;
  std::string content_text;
};

class ClaudeShowOutputRenderer {
 public:
  explicit ClaudeShowOutputRenderer(ThinkingMode mode) : mode_(mode) {}

  [[nodiscard]] ThinkingMode mode() const { return mode_; }
  [[nodiscard]] bool seen_thinking() const { return seen_thinking_; }

  // The trimmed text as a block; nothing when it is empty.
  [[nodiscard]] std::string text(std::string_view text) const;
  // A thinking block (redacted thinking has empty text) in the mode's form.
  std::string thinking(std::string_view text);
  [[nodiscard]] std::string tool_start(const std::string& tool, const Json& input) const;
  [[nodiscard]] std::string tool_end(const ClaudeToolEnd& end) const;
  // At the end of a stream without any thinking block; empty in mode off.
  [[nodiscard]] std::string missing_thinking_notice() const;

 private:
  ThinkingMode mode_;
  bool seen_thinking_ = false;
};

}  // namespace opforge
