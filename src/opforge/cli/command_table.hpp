#pragma once
// The one static command table. The parser, every command's option set and
// the help texts are all generated from it, so adding an option is one edit.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/parsed_args.hpp"
#include "opforge/core/command_kind.hpp"

namespace opforge {

// What a command offers; every field after `description` has a default.
struct CommandSpec {
  CommandKind kind;
  CommandHandler handler;
  std::string_view help_group;
  std::string_view help_summary;
  std::string_view description;
  // "input" adds -i/--input; otherwise the command word whose own primary
  // options are added instead.
  std::string_view input_mode = "input";
  bool has_output = true;
  bool has_verbose = true;
  bool has_remote = false;
  bool keep_remote_workdir = false;
  bool has_agent = false;
  bool has_interact = false;
  bool has_show_output = false;
  bool has_test_mode = false;
  std::optional<std::string_view> test_mode_default = std::nullopt;
  bool has_bench_mode = false;
  std::optional<std::string_view> bench_mode_default = std::nullopt;
  bool has_npu_devices = false;
  bool has_optimize_options = false;
  bool has_prompt = false;
  std::optional<long long> concurrency_default = std::nullopt;
  bool concurrency_accepts_max = false;
  std::optional<long long> report_workers_default = std::nullopt;
  bool has_force_overwrite = false;
  bool has_format = false;
  bool has_verify_phase = false;
  bool has_force_verify = false;
  bool has_log_tools = false;
  bool has_url = false;
  bool has_diff_skills_update_options = false;
  bool has_operator_filter = false;
};

const CommandSpec& command_spec(CommandKind kind);

// How an option's value is read.
enum class OptionKind {
  FLAG,                    // store true, default false
  FALSE_FLAG,              // store false, default true
  TEXT,                    // one word, kept as text
  INTEGER,                 // "invalid int value: 'x'" on failure
  CHECKED_INTEGER,         // "<option> must be an integer" on failure
  CHECKED_INTEGER_OR_MAX,  // the word max kept as text, else as CHECKED_INTEGER
};

struct OptionSpec {
  std::string_view short_name;  // empty when none
  std::string_view long_name;
  std::string_view alias;  // a second long name storing into the same destination
  std::string dest;
  OptionKind kind = OptionKind::TEXT;
  bool required = false;
  ArgValue default_value;  // monostate: absent
  std::span<const std::string_view> choices;
  std::string help;

  // The names in the order shown: short, long, alias.
  [[nodiscard]] std::vector<std::string_view> names() const;
  [[nodiscard]] bool takes_value() const {
    return kind != OptionKind::FLAG && kind != OptionKind::FALSE_FLAG;
  }
};

// The command's options in the order they are added (and shown in its help).
std::vector<OptionSpec> command_options(CommandKind kind);

// Maps the underscore spelling of a command word to the command word; any
// other word comes back unchanged.
std::string_view normalize_command_alias(std::string_view word);

inline constexpr std::string_view kProgramName = "opforge";
inline constexpr std::string_view kTopLevelUsage = "opforge [-h] COMMAND ...";
inline constexpr std::string_view kTopLevelDescription =
    "Generate, run, verify, and optimize Triton NPU operator workflows.";

// Command groups in the order the help lists them.
inline constexpr std::array<std::string_view, 8> kHelpGroups = {
    "Generation", "Conversion", "Execution",    "Comparison",
    "Status",     "Verification", "Optimization", "Reporting"};

}  // namespace opforge
