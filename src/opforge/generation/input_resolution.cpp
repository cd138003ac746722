/*
 * Maps a single-operator -i operand to its operator file and workspace, and names the default file
 * that a generating command writes beside the operator.
 */
#include "opforge/generation/input_resolution.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"

namespace opforge {

SingleOperatorInput resolve_single_operator_input(const fs::path& input_path,
                                                  const OperatorFileResolver& resolve_operator_file) {
  // A directory operand is handed to the command's candidate rule, which may throw ValueError.
  if (fs::is_directory(input_path)) return {resolve_operator_file(input_path), input_path};
  // A bare file name lives in the current directory.
  fs::path workspace = input_path.parent_path();
  if (workspace.empty()) workspace = ".";
  return {input_path, workspace};
}

fs::path default_generated_output_path(CommandKind command_kind, const fs::path& operator_path,
                                       const std::optional<TestMode>& test_mode) {
  const std::string stem = operator_path.stem().string();
  std::string name;
  switch (command_kind) {
    case CommandKind::GEN_TEST:
      // Only an explicit differential mode gives the differential_test_ prefix. Standalone or no
      // mode gives test_, e.g. relu.py becomes test_relu.py.
      name = test_mode == TestMode::differential ? fmt::format("differential_test_{}.py", stem)
                                                  : fmt::format("test_{}.py", stem);
      break;
    case CommandKind::GEN_BENCH:
      name = fmt::format("bench_{}.py", stem);
      break;
    case CommandKind::OPTIMIZE:
      name = fmt::format("opt_{}.py", stem);
      break;
    default:
      throw ValueError(fmt::format("Command {} does not generate a default output file",
                                   command_value(command_kind)));
  }
  // The output always sits in the operator's directory, and the bench and opt names ignore
  // test_mode.
  return operator_path.parent_path() / name;
}

}  // namespace opforge
