#pragma once
// The one static command table: one row per subcommand holding everything
// the program knows about it (its word, help texts, which options it offers,
// the skills it stages, its MCP eligibility). Every layer reads these rows
// instead of keeping its own list of commands; the option rows are built
// from them by the command line, the handlers are looked up beside them.
#include <optional>
#include <span>
#include <string_view>

#include "opforge/core/command_kind.hpp"

namespace opforge {

// How a command is told what to work on; every value but INPUT stands for
// that command's own set of leading options.
enum class CommandInput {
  INPUT,            // -i/--input, described by the row's input_help
  TEST_HARNESS,     // --test-file, --operator-file, reference result and operator
  BENCH_HARNESS,    // --bench-file, --operator-file
  SIMULATOR_CASE,   // the bench harness options plus --case-id, --kernel-name
  RESULT_FILES,     // --ref-result, --new-result
  PERF_REPORTS,     // --baseline, --compare, --skip-latency-errors, --metric-source
  SERVER_PORT,      // --port
  TRACE_FILE,       // -t/--trace
};

inline constexpr std::string_view kOperatorInputHelp =
    "Operator file, or a workspace directory holding a single operator file.";

// What a command offers; every field after `description` has a default.
// Rows hold facts only; option wording lives where the options are built.
struct CommandRow {
  CommandKind kind;
  std::string_view word;
  std::string_view help_group;
  std::string_view help_summary;
  std::string_view description;
  // The underscore spelling the command line also accepts, if any.
  std::string_view alias = {};
  CommandInput input = CommandInput::INPUT;
  std::string_view input_help = kOperatorInputHelp;
  bool has_output = true;
  bool has_verbose = true;
  bool has_remote = false;
  bool keep_remote_workdir = false;
  bool has_agent = false;
  // --enable-mcp, offered beside --agent.
  bool offers_mcp = false;
  bool has_interact = false;
  bool has_show_output = false;
  bool has_test_mode = false;
  std::optional<std::string_view> test_mode_default = std::nullopt;
  bool has_bench_mode = false;
  std::optional<std::string_view> bench_mode_default = std::nullopt;
  bool has_npu_devices = false;
  bool has_optimize_options = false;
  // --enable-agent-hooks, among the optimize options.
  bool has_agent_hooks = false;
  bool has_prompt = false;
  std::optional<long long> concurrency_default = std::nullopt;
  bool concurrency_accepts_max = false;
  std::optional<long long> report_workers_default = std::nullopt;
  bool has_force_overwrite = false;
  bool has_format = false;
  bool has_verify_phase = false;
  bool has_force_verify = false;
  bool has_verify_repeats = false;  // --repeats: benchmark pairs of verify
  bool has_log_tools = false;
  bool has_url = false;
  bool has_dry_run = false;  // --dry-run: show what would be sent, send nothing
  bool has_diff_skills_update_options = false;
  bool has_operator_filter = false;
  bool has_check_result_file = false;
  bool has_summary_file = false;
  bool has_deep = false;
  // The skill whose workflow contract the agent follows; empty when none.
  std::string_view primary_skill = {};
  // Stage directives ("+name", "-name", "*") applied in order; empty stages
  // nothing.
  std::span<const std::string_view> staged_skills = {};
  // A batch command that stages what its single-workspace command stages,
  // option-dependent extras included, names that command here.
  std::optional<CommandKind> stages_as = std::nullopt;
};

const CommandRow& command_row(CommandKind kind);

}  // namespace opforge
