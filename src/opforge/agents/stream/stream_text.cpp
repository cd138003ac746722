#include "opforge/agents/stream/stream_text.hpp"

namespace opforge {
namespace {

// Decodes the character at text[i]; a byte that does not start a valid
// sequence counts as one character on its own.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t needed = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    cp = lead & 0x07U;
  } else {
    return 0xFFFD;
  }
  if (i + needed > text.size()) return 0xFFFD;
  for (std::size_t k = 1; k < needed; ++k) {
    if ((byte(i + k) & 0xC0U) != 0x80U) return 0xFFFD;
    cp = (cp << 6U) | (byte(i + k) & 0x3FU);
  }
  length = needed;
  return cp;
}

// The characters Python's str.split() and str.strip() treat as whitespace.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the character that ends at `end`, when the bytes before `end`
// close a well-formed sequence; otherwise `end - 1`, a stray byte that
// decodes on its own.
std::size_t start_of_last_char(std::string_view text, std::size_t end) {
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0U) == 0x80U) --lead;
  std::size_t length = 0;
  decode_at(text, lead, length);
  return lead + length == end ? lead : end - 1;
}

}  // namespace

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
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t length = 0;
    decode_at(text, i, length);
    i += length;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t length = 0;
    decode_at(text, i, length);
    i += length;
  }
  return text.substr(0, i);
}

std::string_view strip_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!is_space(decode_at(text, start, length))) break;
    start += length;
  }
  return rstrip_text(text.substr(start));
}

// Walks back from the end, so a long line costs only its trailing space.
std::string_view rstrip_text(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = start_of_last_char(text, end);
    std::size_t length = 0;
    if (!is_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const bool space = is_space(decode_at(text, i, length));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string render_block(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return std::string(rstrip_text(text)) + "\n\n";
}

std::string one_line_excerpt(std::string_view text, std::size_t limit) {
  std::string joined;
  for (const std::string_view word : split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (char_count(joined) <= limit) return joined;
  const std::size_t keep = limit > 15 ? limit - 15 : 1;
  return std::string(rstrip_text(first_chars(joined, keep))) + " ... <truncated>";
}

std::vector<std::string> output_excerpt_lines(std::string_view text, std::string_view label,
                                              std::size_t limit) {
  const std::string normalized = normalize_line_ends(text);
  std::string excerpt(rstrip_text(normalized));
  if (char_count(excerpt) > limit) {
    const std::size_t keep = limit > 15 ? limit - 15 : 1;
    excerpt = std::string(rstrip_text(first_chars(excerpt, keep))) + "\n<truncated>";
  }
  std::vector<std::string> lines;
  if (excerpt.empty()) return lines;
  if (excerpt.find('\n') == std::string::npos) {
    lines.push_back("  " + std::string(label) + ": " + excerpt);
    return lines;
  }
  lines.push_back("  " + std::string(label) + " excerpt:");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = excerpt.find('\n', start);
    lines.push_back("    " + excerpt.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string trace_output_excerpt(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return std::string(text);
  return std::string(first_chars(text, limit)) + "\n<truncated>";
}

std::string command_summary(std::string_view command) {
  std::string line(command);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (char_count(line) <= 200) return line;
  return std::string(first_chars(line, 200)) + "\n<truncated>";
}

}  // namespace opforge
