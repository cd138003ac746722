#include "opforge/commands/input_paths.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

[[noreturn]] void refuse(const std::string& message, const std::string& shown_path) {
  usage_error(fmt::format(fmt::runtime(message), shown_path));
}

// The parser makes these options required; a missing one is the same mistake
// as a path that is not there.
std::string required_text(const ParsedArgs& args, const std::string& dest, const std::string& message) {
  auto text = args.text(dest);
  if (!text) refuse(message, "");
  return std::move(*text);
}

fs::path absolute_existing_path(const std::string& text, const std::string& message) {
  const fs::path path = absolute_path(expand_user(text));
  std::error_code error;
  if (!fs::exists(path, error)) refuse(message, display_path(path));
  return path;
}

}  // namespace

std::optional<fs::path> optional_existing_input_path(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& message) {
  const auto text = args.text(dest);
  if (!text) return std::nullopt;
  return absolute_existing_path(*text, message);
}

fs::path existing_input_path(const ParsedArgs& args, const std::string& dest, const std::string& message) {
  return absolute_existing_path(required_text(args, dest, message), message);
}

fs::path existing_input_directory(const ParsedArgs& args) {
  const fs::path path = existing_input_path(args, "input", "Input path does not exist: {}");
  std::error_code error;
  if (!fs::is_directory(path, error)) refuse("Input path is not a directory: {}", display_path(path));
  return path;
}

fs::path existing_input_file(const ParsedArgs& args, const std::string& dest, const std::string& message) {
  const fs::path path = resolved_path(expand_user(required_text(args, dest, message)));
  std::error_code error;
  if (!fs::is_regular_file(path, error)) refuse(message, display_path(path));
  return path;
}

}  // namespace opforge
