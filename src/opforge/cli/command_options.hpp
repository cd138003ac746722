#pragma once
// The options of each command, built from its row in the command table
// (core/command_table.hpp); the parser and the help texts both use them.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/commands/parsed_args.hpp"
#include "opforge/core/command_kind.hpp"

namespace opforge {

// How an option's value is read.
enum class OptionKind {
  FLAG,                    // store true, default false
  FALSE_FLAG,              // store false, default true
  TEXT,                    // one word, kept as text
  INTEGER,                 // "invalid int value: 'x'" on failure
  CHECKED_INTEGER,         // "<option> must be an integer" on failure
  CHECKED_INTEGER_OR_MAX,  // the word max kept as text, else as CHECKED_INTEGER
};

struct OptionRow {
  std::string_view short_name;  // empty when none
  std::string_view long_name;
  std::string_view alias;  // a second long name storing into the same destination
  std::string dest;
  OptionKind kind = OptionKind::TEXT;
  bool required = false;
  ArgValue default_value;  // monostate: absent
  std::span<const std::string_view> choices;
  std::string help;

  // The names in the order shown: short, long, alias.
  [[nodiscard]] std::vector<std::string_view> names() const;
  [[nodiscard]] bool takes_value() const {
    return kind != OptionKind::FLAG && kind != OptionKind::FALSE_FLAG;
  }
};

// The command's options in the order they are added (and shown in its help).
std::vector<OptionRow> command_options(CommandKind kind);

// Maps the underscore spelling of a command word to the command word; any
// other word comes back unchanged.
std::string_view normalize_command_alias(std::string_view word);

inline constexpr std::string_view kProgramName = "opforge";
inline constexpr std::string_view kTopLevelUsage = "opforge [-h] COMMAND ...";
inline constexpr std::string_view kTopLevelDescription =
    "Generate, run, verify, and optimize Triton NPU operator workflows.";

// Command groups in the order the help lists them.
inline constexpr std::array<std::string_view, 8> kHelpGroups = {
    "Generation", "Conversion", "Execution",    "Comparison",
    "Status",     "Verification", "Optimization", "Reporting"};

}  // namespace opforge
