#pragma once
// The path options of the handlers: "~" expanded, made absolute, and a path
// that is not there refused with a usage error (the user's to fix, exit 2).
// Messages have {} where the path goes.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/commands/parsed_args.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The option's path; a usage error when it does not exist.
fs::path existing_input_path(const ParsedArgs& args, const std::string& dest, const std::string& message);

// The same for an option that may be absent.
std::optional<fs::path> optional_existing_input_path(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& message);

// The --input of the workspace commands (status, clean): an existing directory.
fs::path existing_input_directory(const ParsedArgs& args);

// An existing regular file, with symbolic links resolved, so that what is
// written beside it lands beside the real file.
fs::path existing_input_file(const ParsedArgs& args, const std::string& dest, const std::string& message);

}  // namespace opforge
