/*
 * Turns path options into checked absolute paths. The option text must be present and non-empty;
 * it is "~"-expanded, made absolute (or has its links resolved), then tested for the expected
 * kind. Every refusal is a usage error. The output check compares -o against each named input.
 */
#include "opforge/commands/input_paths.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

// The message ends "<subject> does not exist: <path>"; callers pass an empty path when the option
// itself is missing or empty.
[[noreturn]] void refuse_missing(const std::string& subject, const std::string& shown_path) {
  usage_error(fmt::format("{} does not exist: {}", subject, shown_path));
}

// The parser makes most of these options required; a missing or empty one is
// the same mistake as a path that is not there (an empty path has no
// absolute form to show).
std::string required_text(const ParsedArgs& args, const std::string& dest, const std::string& subject) {
  auto text = args.text(dest);
  if (!text || text->empty()) refuse_missing(subject, "");
  return std::move(*text);
}

// The status is read once and both tests use it. A failed status call reads as not found and is
// reported as missing. Because status follows symbolic links, a link to a regular file passes, and
// the link path is what is returned.
fs::path checked_file(const fs::path& path, const std::string& subject) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) refuse_missing(subject, display_path(path));
  if (!fs::is_regular_file(status)) {
    usage_error(fmt::format("{} is not a regular file: {}", subject, display_path(path)));
  }
  return path;
}

}  // namespace

fs::path existing_input_file(const ParsedArgs& args, const std::string& dest, const std::string& subject) {
  return checked_file(absolute_path(expand_user(required_text(args, dest, subject))), subject);
}

std::optional<fs::path> optional_existing_input_file(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& subject) {
  // Absence is tested first, so only an absent option gives nullopt; an option given as empty text
  // still fails as missing.
  if (!args.text(dest)) return std::nullopt;
  return existing_input_file(args, dest, subject);
}

// Uses resolved_path rather than absolute_path, so the returned path names the link's target.
fs::path resolved_input_file(const ParsedArgs& args, const std::string& dest, const std::string& subject) {
  return checked_file(resolved_path(expand_user(required_text(args, dest, subject))), subject);
}

// Only --input is read. Both checks take a filesystem error as false, so an unreadable path reads
// as missing or as not a directory.
fs::path existing_input_directory(const ParsedArgs& args, const std::string& not_directory) {
  const std::string subject = "Input path";
  const fs::path path = absolute_path(expand_user(required_text(args, "input", subject)));
  std::error_code error;
  if (!fs::exists(path, error)) refuse_missing(subject, display_path(path));
  if (!fs::is_directory(path, error)) usage_error(fmt::format("{}: {}", not_directory, display_path(path)));
  return path;
}

std::optional<fs::path> output_path_apart_from(const ParsedArgs& args, const std::vector<NamedInput>& inputs) {
  const auto text = args.text("output");
  if (!text) return std::nullopt;
  // Empty -o text is refused before any path work is done.
  if (text->empty()) usage_error("Output path must not be empty");
  const fs::path output = absolute_path(expand_user(*text));
  // The first input that same_file matches gives the error, and the message names that input.
  for (const auto& [input, name] : inputs) {
    if (same_file(output, input)) {
      usage_error(fmt::format("Output path must differ from {}: {}", name, display_path(output)));
    }
  }
  return output;
}

}  // namespace opforge
