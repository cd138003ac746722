#pragma once
// Input paths of the evaluation commands (run-test, run-bench, run-simulator,
// compare-result, compare-perf).
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/commands/parsed_args.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The option's path with "~" expanded, made absolute. When it does not exist
// the command stops with a usage error: `message` with {} replaced by the path.
fs::path existing_input_path(const ParsedArgs& args, const std::string& dest, const std::string& message);

// The same for an option that may be absent.
std::optional<fs::path> optional_existing_input_path(const ParsedArgs& args, const std::string& dest,
                                                     const std::string& message);

}  // namespace opforge
