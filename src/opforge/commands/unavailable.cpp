/*
 * Reports a command this build lacks: one stderr line naming the command by its command_value,
 * then exit status 1.
 */
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/core/output_sink.hpp"

namespace opforge {

int report_command_unavailable(const ParsedArgs& args) {
  standard_error().write(fmt::format("opforge: the {} command is not available in this build\n",
                                     command_value(args.command_kind())));
  return 1;
}

}  // namespace opforge
