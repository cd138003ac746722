#pragma once
// Diagnostic lines for --verbose: "[category] message" on a sink, with the
// category coloured when the sink is a terminal. Callers decide whether
// verbose output is on; these functions only format.
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/output_sink.hpp"

namespace opforge {

// The ANSI colour sequence of a category, or empty for categories without one.
std::string_view verbose_category_colour(std::string_view category);

void emit_verbose(OutputSink& stream, std::string_view category, std::string_view message);
void emit_verbose_lines(OutputSink& stream, std::string_view category,
                        const std::vector<std::string>& messages);

// An agent launch command: the quoted words with the prompt replaced by a
// placeholder, then "prompt:" and the prompt's lines indented by two blanks.
// The last word of `command` is the prompt.
std::vector<std::string> format_command_messages(const std::vector<std::string>& command);
void emit_command_block(OutputSink& stream, const std::vector<std::string>& command);

// Lines of `text` split at line breaks the way Python's str.splitlines does.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace opforge
