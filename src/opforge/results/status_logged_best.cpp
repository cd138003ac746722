// The best round the agent logged in opt-note.md, and the round-name forms
// it may use.
#include <algorithm>
#include <cctype>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/results/status.hpp"

namespace opforge {
namespace {

// ASCII digits only, independent of locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the text is lowered, so callers must pass a lowercase prefix.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowered(text.substr(0, prefix.size())) == prefix;
}

// Consumes one or more blanks; false when there is none.
bool skip_blanks(std::string_view& text) {
  const std::size_t before = text.size();
  text = trim_leading_blanks(text);
  return text.size() != before;
}

// Consumes the leading digits, possibly none, and returns them as a view into the same buffer.
std::string_view take_digits(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  const std::string_view digits = text.substr(0, count);
  text.remove_prefix(count);
  return digits;
}

bool is_word_char(char c) {
  // Bytes from 0x80 up count as word characters, so a UTF-8 letter right after "Summary" blocks
  // the match.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// "## Round <digits>": the digits, else empty.
std::string_view round_heading_digits(std::string_view line) {
  // "Round" must match case exactly, with blanks on both sides. Trailing text is ignored, so "##
  // Round 3b" yields "3".
  if (!line.starts_with("##")) return {};
  line.remove_prefix(2);
  if (!skip_blanks(line) || !line.starts_with("Round")) return {};
  line.remove_prefix(5);
  if (!skip_blanks(line)) return {};
  return take_digits(line);
}

// "## Overall Summary" with Summary a whole word, any case.
bool is_summary_heading(std::string_view line) {
  if (!line.starts_with("##")) return false;
  line.remove_prefix(2);
  if (!skip_blanks(line) || !starts_with_ignoring_case(line, "overall")) return false;
  line.remove_prefix(7);
  if (!skip_blanks(line) || !starts_with_ignoring_case(line, "summary")) return false;
  line.remove_prefix(7);
  // "## Overall Summary:" matches, but "## Overall Summaryx" does not.
  return line.empty() || !is_word_char(line.front());
}

// The text after a case-insensitive "label:" at the start of the line.
std::optional<std::string_view> labelled_value(std::string_view line, std::string_view label) {
  // The label must be given in lowercase, and the value is trimmed of blanks on both sides.
  if (!starts_with_ignoring_case(line, label)) return std::nullopt;
  return trim_blanks(line.substr(label.size()));
}

}  // namespace

// Accepts "opt-round-7", "round-7" or "Round 7" in any case and yields "round-7". The digits are
// kept as written, so "round-007" stays "round-007". Anything after the digits rejects the name.
std::optional<std::string> normalize_round_name(std::string_view text) {
  text = trim_blanks(text);
  std::string_view rest;
  if (starts_with_ignoring_case(text, "opt-round-")) {
    rest = text.substr(10);
  } else if (starts_with_ignoring_case(text, "round-")) {
    rest = text.substr(6);
  } else if (starts_with_ignoring_case(text, "round")) {
    rest = text.substr(5);
    if (!skip_blanks(rest)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::string_view digits = take_digits(rest);
  if (digits.empty() || !rest.empty()) return std::nullopt;
  return "round-" + std::string(digits);
}

// Tracks whether the current "##" section is a round, the overall summary, or something else, and
// reads only the lines that section allows.
LoggedBestDetails parse_logged_best_round_details(std::string_view note_text) {
  enum class Section { none, round, summary };
  Section section = Section::none;
  std::string current_round;
  LoggedBestDetails details;
  for (const std::string& raw_line : split_lines(note_text)) {
    const std::string_view line = trim_blanks(raw_line);
    if (const std::string_view digits = round_heading_digits(line); !digits.empty()) {
      section = Section::round;
      current_round = "round-" + std::string(digits);
      continue;
    }
    if (is_summary_heading(line)) {
      section = Section::summary;
      continue;
    }
    // Any other heading of two or more '#' signs ends the current section, "###" included.
    if (line.starts_with("##")) {
      section = Section::none;
      continue;
    }
    if (section == Section::summary) {
      // Later lines override earlier ones, but an unparsable name keeps the previous value.
      if (const auto value = labelled_value(line, "final best round:")) {
        if (auto name = normalize_round_name(*value)) details.summary_best = std::move(name);
      } else if (const auto speedup = labelled_value(line, "geomean speedup:")) {
        if (!speedup->empty()) details.logged_speedup = std::string(*speedup);
      }
      continue;
    }
    const std::string lowered = ascii_lowered(line);
    // A marker outside a round section clears legacy_best, and the last marker in the note wins.
    if (lowered.starts_with("best status:") && lowered.find("current best") != std::string::npos) {
      details.legacy_best =
          section == Section::round ? std::optional<std::string>(current_round) : std::nullopt;
    }
  }
  return details;
}

}  // namespace opforge
