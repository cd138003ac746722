#pragma once
// Help texts generated from the command table.
#include <string>

#include "opforge/core/command_kind.hpp"

namespace opforge {

// The two remote-setting variable names the run-eval skill reports; the
// environment section of the top-level help prints them.
struct RemoteVariableNames {
  std::string target;
  std::string workdir;
};

// Command groups, examples and environment variables, lines joined with
// line breaks (no trailing one).
std::string build_top_level_epilog(const RemoteVariableNames& names);

// Usage line, description and epilog, printed verbatim.
std::string format_top_level_help(const RemoteVariableNames& names);

// "usage: opforge [-h] COMMAND ...\n"
std::string format_top_level_usage();

// A command's usage, description and options, wrapped to `width` columns.
std::string format_command_help(CommandKind kind, std::size_t width);

// The help width: COLUMNS when set, else the terminal's width, else 80;
// minus two, as the usual formatter does.
std::size_t help_width();

}  // namespace opforge
