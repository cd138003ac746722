/*
 * Resolves the path options of the evaluation commands: the text is "~"-expanded and made
 * absolute, and a path that does not exist stops the command with a usage error built from the
 * caller's message.
 */
#include "opforge/commands/harness_inputs.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

std::optional<fs::path> optional_existing_input_path(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& message) {
  const auto text = args.text(dest);
  if (!text) return std::nullopt;
  const fs::path path = absolute_path(expand_user(*text));
  std::error_code error;
  // The error_code overload of exists returns false when the check itself fails, so an unreadable
  // path is reported as not existing.
  if (!fs::exists(path, error)) usage_error(fmt::format(fmt::runtime(message), display_path(path)));
  return path;
}

fs::path existing_input_path(const ParsedArgs& args, const std::string& dest, const std::string& message) {
  // An absent option fills the message's {} with an empty string.
  auto path = optional_existing_input_path(args, dest, message);
  // The parser makes these options required; a missing one is the same mistake.
  if (!path) usage_error(fmt::format(fmt::runtime(message), ""));
  return *path;
}

}  // namespace opforge
