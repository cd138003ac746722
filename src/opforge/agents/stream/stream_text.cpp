/*
 * Text shaping for rendering agent events, measured in characters rather than bytes. char_count,
 * first_chars and split_whitespace each walk the text by the byte length decode_char_at reports,
 * so counts and cuts fall on character boundaries. The excerpt and summary functions build on
 * those three, measuring in characters and cutting with a "<truncated>" marker.
 */
#include "opforge/agents/stream/stream_text.hpp"

#include "opforge/core/unicode_space.hpp"

namespace opforge {

// "\r\n" is consumed as one break, so "a\r\nb\rc" becomes "a\nb\nc" rather than gaining a blank
// line.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // count rises once per decoded character in the loop's increment; empty text gives 0.
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t length = 0;
    decode_char_at(text, i, length);
    i += length;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Stops early when the text is shorter than count, returning the whole text.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t length = 0;
    decode_char_at(text, i, length);
    i += length;
  }
  return text.substr(0, i);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  // word_start is npos between words; a space closes the open word and a non-space opens one.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const bool space = is_python_space(decode_char_at(text, i, length));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += length;
  }
  // A word running to the end has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string render_block(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // Trailing whitespace goes first, so exactly one blank line follows; an empty vector gives
  // "\n\n".
  return std::string(rstrip_text(text)) + "\n\n";
}

std::string one_line_excerpt(std::string_view text, std::size_t limit) {
  std::string joined;
  for (const std::string_view word : split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (char_count(joined) <= limit) return joined;
  // With the default limit of 1000, 985 characters are kept before the marker; a limit of 15 or
  // less keeps one.
  const std::size_t keep = limit > 15 ? limit - 15 : 1;
  return std::string(rstrip_text(first_chars(joined, keep))) + " ... <truncated>";
}

std::vector<std::string> output_excerpt_lines(std::string_view text, std::string_view label,
                                              std::size_t limit) {
  // Line ends are normalized before the search for line feeds, so "\r\n" output does not leave
  // stray carriage returns in the lines.
  const std::string normalized = normalize_line_ends(text);
  std::string excerpt(rstrip_text(normalized));
  if (char_count(excerpt) > limit) {
    const std::size_t keep = limit > 15 ? limit - 15 : 1;
    // The marker sits on its own line, so a cut excerpt always takes the multi-line form below.
    excerpt = std::string(rstrip_text(first_chars(excerpt, keep))) + "\n<truncated>";
  }
  std::vector<std::string> lines;
  // Empty or all-whitespace output leaves nothing after rstrip, so no lines.
  if (excerpt.empty()) return lines;
  if (excerpt.find('\n') == std::string::npos) {
    lines.push_back("  " + std::string(label) + ": " + excerpt);
    return lines;
  }
  lines.push_back("  " + std::string(label) + " excerpt:");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = excerpt.find('\n', start);
    // For the last line, end is npos, which substr takes as "to the end".
    lines.push_back("    " + excerpt.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string trace_output_excerpt(std::string_view text, std::size_t limit) {
  // Unlike the excerpts, the text is neither stripped nor joined, and the cut is at exactly limit
  // characters.
  if (char_count(text) <= limit) return std::string(text);
  return std::string(first_chars(text, limit)) + "\n<truncated>";
}

// Only carriage returns and line feeds are replaced; tabs stay. The cut is at 200 characters with
// no 15-character allowance.
std::string command_summary(std::string_view command) {
  std::string line(command);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (char_count(line) <= 200) return line;
  return std::string(first_chars(line, 200)) + "\n<truncated>";
}

}  // namespace opforge
