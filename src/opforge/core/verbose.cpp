/*
 * Writes tagged verbose lines to an OutputSink. emit_verbose builds "[category] message",
 * colouring the tag from kCategoryColours only on a terminal. emit_command_block shows a command
 * as a shell-quoted line with its last argument, the prompt, replaced by <prompt>, then lists the
 * prompt below, one indented line per line found by split_lines.
 */
#include "opforge/core/verbose.hpp"

#include <array>
#include <utility>

#include "opforge/core/shell_quote.hpp"

namespace opforge {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kPromptColour = "\x1b[38;5;245m";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCategoryColours = {{
    {"agent", "\x1b[36m"},
    {"agents", "\x1b[36m"},
    {"command", "\x1b[34m"},
    {"hooks", "\x1b[32m"},
    {"remote", "\x1b[35m"},
    {"skills", "\x1b[32m"},
    {"files", "\x1b[33m"},
}};

// Length of the line break starting at text[i], or 0. Covers the breaks
// str.splitlines knows, including the UTF-8 forms of U+0085, U+2028, U+2029.
std::size_t line_break_length(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  switch (byte) {
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
      return 1;
    case '\r':
      // CR LF counts as one break of two bytes; a lone CR is a break of one.
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case 0xc2:
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xe2:
      // The third byte is read only when it exists, so text ending in E2 80 holds no break there.
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto third = static_cast<unsigned char>(text[i + 2]);
        if (third == 0xa8 || third == 0xa9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

std::string_view verbose_category_colour(std::string_view category) {
  for (const auto& [name, colour] : kCategoryColours) {
    if (name == category) return colour;
  }
  // Unknown categories get an empty colour, leaving the tag plain.
  return {};
}

void emit_verbose(OutputSink& stream, std::string_view category, std::string_view message) {
  std::string line;
  line.reserve(category.size() + message.size() + 16);
  const bool colour = stream.is_terminal();
  if (colour) line += verbose_category_colour(category);
  line += '[';
  line += category;
  line += ']';
  // The reset follows the tag, so the message itself is never coloured.
  if (colour) line += kReset;
  line += ' ';
  line += message;
  line += '\n';
  // One write per line, so lines of concurrent writers never interleave.
  stream.write(line);
}

void emit_verbose_lines(OutputSink& stream, std::string_view category,
                        const std::vector<std::string>& messages) {
  // Each message is its own write, so another writer's line may fall between two of them.
  for (const auto& message : messages) emit_verbose(stream, category, message);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = line_break_length(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  // A break at the very end adds no empty line: "a\n" gives ["a"], "a\n\nb" gives ["a", "", "b"],
  // and empty text gives none.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> format_command_messages(const std::vector<std::string>& command) {
  if (command.empty()) return {"<empty>"};
  std::vector<std::string> shown(command.begin(), command.end() - 1);
  shown.emplace_back("<prompt>");
  // For {"agent", "-p", "hi\nthere"} this gives "agent -p '<prompt>'", "prompt:", "  hi", "
  // there"; <prompt> is quoted because < is not a safe character.
  std::vector<std::string> lines{shell_join(shown), "prompt:"};
  for (const auto& prompt_line : split_lines(command.back())) lines.push_back("  " + prompt_line);
  return lines;
}

void emit_command_block(OutputSink& stream, const std::vector<std::string>& command) {
  const std::vector<std::string> lines = format_command_messages(command);
  if (lines.empty()) return;
  emit_verbose(stream, "command", lines[0]);
  if (lines.size() == 1) return;
  emit_verbose(stream, "command", lines[1]);
  const bool colour = stream.is_terminal();
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // Prompt lines bypass emit_verbose, so they carry no tag; on a terminal each is wrapped in
    // kPromptColour and kReset.
    if (colour) {
      stream.write(std::string(kPromptColour) + lines[i] + std::string(kReset) + "\n");
    } else {
      stream.write(lines[i] + "\n");
    }
  }
}

}  // namespace opforge
