/*
 * Maps each CommandKind to its subcommand word through the command table, and a word back to its
 * kind by a linear search over every kind in enumeration order.
 */
#include "opforge/core/command_kind.hpp"

#include "opforge/core/command_table.hpp"

namespace opforge {

const std::array<CommandKind, kCommandKindCount>& all_command_kinds() {
  static const auto kinds = [] {
    std::array<CommandKind, kCommandKindCount> result{};
    // Relies on the enumerators running from 0 to kCommandKindCount - 1 with no gaps.
    for (std::size_t i = 0; i < kCommandKindCount; ++i) result[i] = static_cast<CommandKind>(i);
    return result;
  }();
  return kinds;
}

std::string_view command_value(CommandKind kind) { return command_row(kind).word; }

std::optional<CommandKind> command_kind_from_value(std::string_view value) {
  for (const CommandKind kind : all_command_kinds()) {
    if (command_value(kind) == value) return kind;
  }
  return std::nullopt;
}

}  // namespace opforge
