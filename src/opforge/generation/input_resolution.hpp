#pragma once
// Path rules shared by the single-operator commands (gen-test, gen-bench,
// gen-eval, convert, optimize).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "opforge/core/command_kind.hpp"
#include "opforge/core/harness_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct SingleOperatorInput {
  fs::path operator_file;
  fs::path workspace;
};

// A command's candidate rule: the single operator file of a workspace
// directory, or a ValueError whose message the caller reports.
using OperatorFileResolver = std::function<fs::path(const fs::path& workspace)>;

// A directory is the workspace and its operator file comes from
// `resolve_operator_file`; a file is the operator and its directory the workspace.
SingleOperatorInput resolve_single_operator_input(const fs::path& input_path,
                                                  const OperatorFileResolver& resolve_operator_file);

// The file a generating command writes beside the operator when no --output
// is given: test_{stem}.py, differential_test_{stem}.py, bench_{stem}.py or
// opt_{stem}.py. Other commands raise ValueError.
fs::path default_generated_output_path(CommandKind command_kind, const fs::path& operator_path,
                                       const std::optional<TestMode>& test_mode);

}  // namespace opforge
