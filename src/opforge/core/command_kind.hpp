#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace opforge {

// The 25 subcommands, in the order they are registered and listed in help;
// each has its row in the command table (command_row.hpp).
enum class CommandKind {
  GEN_EVAL,
  GEN_EVAL_BATCH,
  CONVERT,
  CONVERT_BATCH,
  GEN_TEST,
  RUN_TEST,
  GEN_BENCH,
  RUN_BENCH,
  RUN_SIMULATOR,
  COMPARE_RESULT,
  COMPARE_PERF,
  VERIFY,
  VERIFY_BATCH,
  STATUS,
  LOG_CHECK,
  LOG_CHECK_BATCH,
  TRACE_ANALYZE,
  RUN_EVAL_MCP_SERVER,
  OPTIMIZE,
  OPTIMIZE_BATCH,
  UPLOAD_OPTIMIZE,
  REPORT,
  REPORT_BATCH,
  CLEAN,
  DIFF_SKILLS_UPDATE,
};

inline constexpr std::size_t kCommandKindCount = 25;

// Every member, in enumeration order.
const std::array<CommandKind, kCommandKindCount>& all_command_kinds();

// The subcommand word: "gen-eval", "run-test", ... (from the command table).
std::string_view command_value(CommandKind kind);

std::optional<CommandKind> command_kind_from_value(std::string_view value);

}  // namespace opforge
