#pragma once
// Character-level text helpers for rendering agent events. Lengths and limits
// count characters (code points), not bytes, and "whitespace" is Unicode
// whitespace, so cuts never split a character and excerpts read the same as
// the agent's own text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/unicode_space.hpp"

namespace opforge {

std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

std::vector<std::string_view> split_whitespace(std::string_view text);
// "\r\n" and lone "\r" become "\n".
std::string normalize_line_ends(std::string_view text);

// One console block: the lines joined by line feeds, trailing whitespace
// removed, then a blank line.
std::string render_block(const std::vector<std::string>& lines);

// Whitespace runs (line breaks included) become one blank; over `limit`
// characters the text keeps limit - 15 of them and ends " ... <truncated>".
std::string one_line_excerpt(std::string_view text, std::size_t limit = 1000);

// The excerpt of a tool's output as block lines: none for empty output,
// "  {label}: {text}" for one line, else "  {label} excerpt:" and the lines
// indented by four blanks. Over `limit` characters the text is cut to
// limit - 15 and marked "<truncated>" on a line of its own.
std::vector<std::string> output_excerpt_lines(std::string_view text, std::string_view label,
                                              std::size_t limit = 2000);

// The output as stored in a trace event: unchanged up to `limit` characters,
// else the first `limit` followed by "\n<truncated>".
std::string trace_output_excerpt(std::string_view text, std::size_t limit = 2000);

// A command on one line (carriage returns and line feeds as blanks), over 200
// characters cut and followed by "\n<truncated>".
std::string command_summary(std::string_view command);

}  // namespace opforge
