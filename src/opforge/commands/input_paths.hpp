#pragma once
// The path options of the handlers: "~" expanded, made absolute, and a path
// that is not there, or not the kind of thing the option names, refused with
// a usage error (the user's to fix, exit 2). `subject` opens the messages:
// "<subject> does not exist: <path>", "<subject> is not a regular file: <path>".
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opforge/commands/parsed_args.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The option's path: an existing regular file (a link to one is kept as given).
fs::path existing_input_file(const ParsedArgs& args, const std::string& dest, const std::string& subject);

// The same for an option that may be absent.
std::optional<fs::path> optional_existing_input_file(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& subject);

// An existing regular file with symbolic links resolved, so that what is
// written beside it lands beside the real file.
fs::path resolved_input_file(const ParsedArgs& args, const std::string& dest, const std::string& subject);

// The --input of the workspace commands (status, clean): an existing directory.
// `not_directory` is the message for anything else, ahead of ": <path>".
fs::path existing_input_directory(const ParsedArgs& args,
                                  const std::string& not_directory = "Input path is not a directory");

// An input file and what the messages call it ("the operator file").
using NamedInput = std::pair<fs::path, std::string>;

// The -o path, absent when not given; a usage error when it names one of
// `inputs` (which writing it would replace): "Output path must differ from
// <name>: <path>".
std::optional<fs::path> output_path_apart_from(const ParsedArgs& args, const std::vector<NamedInput>& inputs);

}  // namespace opforge
