#pragma once
// The command line parser: the command word picks one command's option set
// from the table, and only that command's parser is built.
#include <string>
#include <variant>
#include <vector>

#include "opforge/cli/help_text.hpp"
#include "opforge/commands/parsed_args.hpp"

namespace opforge {

// -h/--help was given: print `text` on standard output, exit 0.
struct HelpRequest {
  std::string text;
};

using ParseOutcome = std::variant<ParsedArgs, HelpRequest>;

// Maps the first word through the command aliases (gen_test -> gen-test).
std::vector<std::string> normalize_command_aliases(std::vector<std::string> args);

// Parses the words after the program name (aliases already normalised).
// Every command-line mistake raises UsageError with the message to show.
ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const RemoteVariableNames& names);

}  // namespace opforge
