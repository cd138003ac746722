/*
 * Turns a command's row in the command table into the ordered OptionRow list that the parser and
 * the help output use. command_options first adds the input options chosen by the row's input
 * kind, then appends the other option groups in a fixed order, each guarded by a row flag or
 * default value. Small builders fill a row and derive its destination from the long name; the
 * others start from text(). The order of appending is the order in which help lists the options.
 */
#include "opforge/cli/command_options.hpp"

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/command_table.hpp"

namespace opforge {
namespace {

// Allowed values for choice options. OptionRow::choices is a span over these arrays, so they must
// outlive every row; as namespace-scope constants, they do.
constexpr std::array<std::string_view, 2> kTestModeChoices = {"standalone", "differential"};
constexpr std::array<std::string_view, 3> kBenchModeChoices = {"torch-npu-profiler", "msprof",
                                                               "perf-counter"};
constexpr std::array<std::string_view, 4> kMetricSourceChoices = {"auto", "kernel", "total-op",
                                                                  "all"};
constexpr std::array<std::string_view, 2> kFormatChoices = {"text", "markdown"};
constexpr std::array<std::string_view, 3> kPhaseChoices = {"all", "test", "bench"};
constexpr std::array<std::string_view, 3> kResumeChoices = {"auto", "continue", "fresh"};
constexpr std::array<std::string_view, 2> kTargetChipChoices = {"A3", "A5"};
constexpr std::array<std::string_view, 2> kOptimizeTargetChoices = {"kernel", "operator"};
constexpr std::array<std::string_view, 3> kKnowledgeChoices = {"v1", "v2", "v3"};
constexpr std::array<std::string_view, 2> kRoundModeChoices = {"checked", "supervised"};
constexpr std::array<std::string_view, 2> kSourceChoices = {"code-diff", "optimize-process"};

// Destination: the long name without its leading dashes, inner dashes
// turned into underscores.
std::string dest_of(std::string_view long_name) {
  // substr(2) expects a name that starts with "--". "--round-batch-size" becomes
  // "round_batch_size", and an alias stores into this same destination.
  std::string dest(long_name.substr(2));
  for (char& c : dest) {
    if (c == '-') c = '_';
  }
  return dest;
}

// Base builder: a TEXT option with no default (monostate) and no choices. The other builders start
// from it and change the kind or the default.
OptionRow text(std::string_view long_name, std::string help, bool required = false,
                std::string_view alias = {}) {
  OptionRow row;
  row.long_name = long_name;
  row.alias = alias;
  row.dest = dest_of(long_name);
  row.kind = OptionKind::TEXT;
  row.required = required;
  row.help = std::move(help);
  return row;
}

// Flags default to false, so the destination holds a value even when the flag is absent.
OptionRow flag(std::string_view long_name, std::string help, std::string_view alias = {}) {
  OptionRow row = text(long_name, std::move(help), false, alias);
  row.kind = OptionKind::FLAG;
  row.default_value = false;
  return row;
}

// The row keeps a span over the given array rather than a copy. A nullopt default leaves the value
// absent, which default_note reports as "(no default)".
template <std::size_t N>
OptionRow choice(std::string_view long_name, const std::array<std::string_view, N>& choices,
                  std::optional<std::string_view> default_value, std::string help) {
  OptionRow row = text(long_name, std::move(help));
  row.choices = choices;
  if (default_value) row.default_value = std::string(*default_value);
  return row;
}

// kind selects INTEGER or one of the checked variants, which differ only in how a bad value is
// reported. The default is stored as a number, not as text.
OptionRow integer(std::string_view long_name, OptionKind kind, long long default_value,
                   std::string help, std::string_view alias = {}) {
  OptionRow row = text(long_name, std::move(help), false, alias);
  row.kind = kind;
  row.default_value = default_value;
  return row;
}

// Takes and returns the row by value so it can wrap a builder call inline.
OptionRow with_short(OptionRow row, std::string_view short_name) {
  row.short_name = short_name;
  return row;
}

// Replaces whatever default the row had with a text value.
OptionRow with_text_default(OptionRow row, std::string_view value) {
  row.default_value = std::string(value);
  return row;
}

// "differential" gives " (default: differential)", and nullopt gives " (no default)".
std::string default_note(std::optional<std::string_view> value) {
  return value ? fmt::format(" (default: {})", *value) : std::string(" (no default)");
}

// Adds the options that name the command's main inputs, picked by the row's input kind.
// SIMULATOR_CASE shares the harness pair with BENCH_HARNESS and then adds its own two options.
void add_primary_options(const CommandRow& row, std::vector<OptionRow>& options) {
  using CI = CommandInput;
  switch (row.input) {
    case CI::INPUT:
      // The help text comes from the row, so each command describes --input in its own words.
      options.push_back(with_short(text("--input", std::string(row.input_help), true), "-i"));
      break;
    case CI::TEST_HARNESS:
      options.push_back(text("--test-file", "Generated test harness file.", true));
      options.push_back(text("--operator-file", "Operator file the harness runs against.", true));
      // --baseline-result is an alias that stores into ref_result, just as --ref-result does.
      options.push_back(text("--ref-result",
                             "Reference result file the differential test compares against.",
                             false, "--baseline-result"));
      options.push_back(text("--ref-operator-file",
                             "Reference operator file whose results serve as the reference.",
                             false, "--baseline-operator-file"));
      break;
    case CI::BENCH_HARNESS:
    case CI::SIMULATOR_CASE:
      options.push_back(text("--bench-file", "Generated benchmark harness file.", true));
      options.push_back(text("--operator-file", "Operator file the harness runs against.", true));
      if (row.input == CI::SIMULATOR_CASE) {
        options.push_back(text("--case-id", "Benchmark case to run under the simulator."));
        options.push_back(text("--kernel-name", "Kernel to profile under the simulator."));
      }
      break;
    case CI::RESULT_FILES:
      // Here --oracle-result is the second spelling of --ref-result.
      options.push_back(text("--ref-result", "Oracle (reference) result file.", true,
                             "--oracle-result"));
      options.push_back(text("--new-result", "Candidate result file.", true));
      break;
    case CI::PERF_REPORTS:
      options.push_back(text("--baseline", "Baseline performance report.", true));
      options.push_back(text("--compare", "Candidate performance report.", true));
      // --skip-error is an alias that stores into skip_latency_errors.
      options.push_back(flag("--skip-latency-errors",
                             "Skip latency entries that cannot be parsed and compare the valid "
                             "ones.",
                             "--skip-error"));
      options.push_back(choice("--metric-source", kMetricSourceChoices, "auto",
                               "Latency metric to compare (default: auto)."));
      break;
    case CI::SERVER_PORT:
      // Plain INTEGER, so a bad port gets the generic invalid-int message.
      options.push_back(integer("--port", OptionKind::INTEGER, 0,
                                "Port on the loopback address; 0 picks a free port (default: 0)."));
      break;
    case CI::TRACE_FILE:
      options.push_back(with_short(text("--trace", "Path to the trace JSONL file.", true), "-t"));
      break;
  }
}

// Added as one block so optimize commands list these options together. --enable-agent-hooks
// appears only when the row allows agent hooks.
void add_optimize_options(const CommandRow& row, std::vector<OptionRow>& options) {
  // --min-round is an alias for --min-rounds.
  options.push_back(integer("--min-rounds", OptionKind::INTEGER, 5,
                            "Minimum number of optimization rounds (default: 5).", "--min-round"));
  options.push_back(integer("--round-batch-size", OptionKind::INTEGER, 5,
                            "Rounds submitted per worker invocation (default: 5)."));
  options.push_back(choice("--resume", kResumeChoices, "auto",
                           "How to treat an existing optimization session (default: auto)."));
  options.push_back(flag("--reset-optimize", "Discard existing optimization rounds first."));
  options.push_back(flag("--enable-compiler-source-analysis",
                         "Check out the compiler sources for the agent to consult."));
  options.push_back(flag("--enable-cann-ext-api",
                         "Allow CANN extension APIs (requires --target-chip A5)."));
  options.push_back(flag("--enable-subagent", "Stage the optimization subagents."));
  if (row.has_agent_hooks) {
    options.push_back(flag("--enable-agent-hooks",
                           "Install the agent's guard and trace hooks for the run.",
                           "--enable-agent-hook"));
  }
  options.push_back(choice("--target-chip", kTargetChipChoices, "A5",
                           "Target Ascend chip (default: A5)."));
  options.push_back(choice("--optimize-target", kOptimizeTargetChoices, "kernel",
                           "Optimize the kernel alone or the whole operator (default: kernel)."));
  options.push_back(choice("--optimize-knowledge", kKnowledgeChoices, "v1",
                           "Optimization knowledge skill version (default: v1)."));
  options.push_back(flag("--no-agent-session", "Do not persist the agent session."));
  options.push_back(choice("--round-mode", kRoundModeChoices, "checked",
                           "Check rounds only, or also audit them with a supervisor invocation "
                           "(default: checked)."));
  options.push_back(flag("--no-upload", "Do not upload the workspace after a successful run."));
  options.push_back(flag("--enable-report", "Write the operator report after a successful run."));
}

// --source defaults to code-diff. The two directory options store no default; their help names a
// fallback path under the input.
void add_diff_skills_update_options(std::vector<OptionRow>& options) {
  options.push_back(choice("--source", kSourceChoices, "code-diff",
                           "Input source: code-diff uses opt_*.py pairs; optimize-process uses "
                           "optimize workspaces with learned_lessons.md."));
  options.push_back(text("--skills-dir", "Editable skills workspace. Defaults to <input>/skills."));
  options.push_back(text("--update-skills-dir",
                         "Export directory for updated pattern cards. Defaults to "
                         "<input>/update_skills."));
  // CHECKED_INTEGER, so a bad value is reported as "--max-iterations must be an integer".
  options.push_back(integer("--max-iterations", OptionKind::CHECKED_INTEGER, 3,
                            "Maximum simulate iterations per pair (default: 3)."));
  options.push_back(flag("--force", "Overwrite existing simulate artifacts."));
  options.push_back(flag("--skip-existing",
                         "Skip pairs whose existing simulate report is already aligned."));
  options.push_back(flag("--promote-converged-skills",
                         "After a pair converges, overwrite the bundled optimize knowledge skill "
                         "and rebuild its pattern index."));
}

}  // namespace

std::vector<std::string_view> OptionRow::names() const {
  // Short name first, then the long name, then the alias. An empty short name or alias is skipped,
  // so the list holds one to three names.
  std::vector<std::string_view> result;
  if (!short_name.empty()) result.push_back(short_name);
  result.push_back(long_name);
  if (!alias.empty()) result.push_back(alias);
  return result;
}

std::vector<OptionRow> command_options(CommandKind kind) {
  const CommandRow& row = command_row(kind);
  std::vector<OptionRow> options;
  // Only avoids regrowth for typical commands; more options still fit.
  options.reserve(40);
  add_primary_options(row, options);
  // The blocks below run in a fixed order, which is also the order help shows, so moving a block
  // reorders every command's help.
  if (row.has_format) {
    options.push_back(choice("--format", kFormatChoices, "text", "Output format (default: text)."));
  }
  if (row.has_verify_phase) {
    options.push_back(choice("--phase", kPhaseChoices, "all",
                             "Artifacts to verify (default: all)."));
  }
  if (row.has_force_verify) {
    options.push_back(flag("--force-verify",
                           "Verify again even when a verify state already exists."));
  }
  if (row.has_verify_repeats) {
    // CHECKED_INTEGER with default 1. A value above 1 turns on the bootstrap interval that the
    // help describes.
    options.push_back(integer("--repeats", OptionKind::CHECKED_INTEGER, 1,
                              "Benchmark pairs to run, baseline and best interleaved; above 1 the "
                              "speedup gets a 95% bootstrap interval (default: 1)."));
  }
  // --keep-remote-workdir can only appear together with --remote, for rows that also set
  // keep_remote_workdir.
  if (row.has_remote) {
    options.push_back(text("--remote", "SSH target to run harnesses on, for example user@host."));
    options.push_back(text("--remote-workdir", "Workspace root on the remote host."));
    if (row.keep_remote_workdir) {
      options.push_back(flag("--keep-remote-workdir",
                             "Keep the remote workspace after the run."));
    }
  }
  if (row.has_output) {
    // -o is the short name shown before --output.
    options.push_back(with_short(text("--output", "Output file path."), "-o"));
  }
  if (row.has_verbose) {
    options.push_back(flag("--verbose", "Print diagnostics on standard error."));
  }
  if (row.has_url) {
    options.push_back(text("--url", "Upload server base URL (/uploads appended automatically)"));
  }
  if (row.has_dry_run) {
    // A dry-run flag is offered only by rows that ask for it.
    options.push_back(flag("--dry-run", "Show the files, exclusions and masked secrets an upload would send, "
                                        "and send nothing."));
  }
  if (row.has_interact) {
    options.push_back(flag("--interact", "Run the agent attached to the terminal."));
  }
  if (row.has_show_output) {
    // The flag reads as a negative but stores into stream_output as a FALSE_FLAG: absent gives
    // true, present gives false.
    OptionRow stream = flag("--no-stream-output",
                             "Disable live streaming of non-interactive agent output.");
    stream.dest = "stream_output";
    stream.kind = OptionKind::FALSE_FLAG;
    stream.default_value = true;
    options.push_back(std::move(stream));
  }
  if (row.has_log_tools) {
    options.push_back(flag("--log-tools", "Record the agent's tool calls in a trace file.",
                           "--log-tool"));
  }
  if (row.has_agent) {
    // --enable-mcp is offered only together with --agent, and only when the row offers MCP.
    options.push_back(choice("--agent", agent_names(), "codex",
                             "Code agent that does the work (default: codex)."));
    if (row.offers_mcp) {
      options.push_back(flag("--enable-mcp",
                             "Stage the MCP-backed run-eval skill and configure request-scoped MCP "
                             "servers."));
    }
  }
  if (row.has_test_mode) {
    // test_mode_default is used both as the stored default and in the help note, so the two agree.
    options.push_back(choice("--test-mode", kTestModeChoices, row.test_mode_default,
                             "Test harness mode" + default_note(row.test_mode_default) + "."));
  }
  if (row.has_bench_mode) {
    options.push_back(choice("--bench-mode", kBenchModeChoices, row.bench_mode_default,
                             "Benchmark measurement mode" + default_note(row.bench_mode_default) +
                                 "."));
  }
  if (row.has_npu_devices) {
    options.push_back(text("--npu-devices", "NPU devices to run on, for example 0,1."));
  }
  // Optimize options come after the device option and before --prompt.
  if (row.has_optimize_options) add_optimize_options(row, options);
  if (row.has_prompt) {
    options.push_back(text("--prompt", "Additional instructions for the agent."));
  }
  if (row.has_operator_filter) {
    options.push_back(text("--operator-filter",
                           "Shell-style glob matched against the selected operator filename "
                           "basename after built-in exclusions."));
  }
  if (row.has_diff_skills_update_options) add_diff_skills_update_options(options);
  // These two options carry text defaults, so their destinations are filled even when the options
  // are not given.
  if (row.has_check_result_file) {
    options.push_back(with_text_default(
        text("--check-result-file", "Workspace-relative log check result JSON file name."),
        "log_check_result.json"));
  }
  if (row.has_summary_file) {
    options.push_back(with_text_default(
        text("--summary-file", "Root-relative batch log check summary file name."),
        "log_check_summary.md"));
  }
  // Only rows with a concurrency default get --concurrency. Accepting max switches to
  // CHECKED_INTEGER_OR_MAX and changes the help to match; default 1 with max reads "... or max for
  // one per workspace (default: 1)."
  if (row.concurrency_default) {
    const OptionKind concurrency_kind = row.concurrency_accepts_max
                                            ? OptionKind::CHECKED_INTEGER_OR_MAX
                                            : OptionKind::CHECKED_INTEGER;
    const std::string help =
        row.concurrency_accepts_max
            ? fmt::format("Workspaces processed in parallel, or max for one per workspace "
                          "(default: {}).",
                          *row.concurrency_default)
            : fmt::format("Workspaces processed in parallel (default: {}).",
                          *row.concurrency_default);
    options.push_back(integer("--concurrency", concurrency_kind, *row.concurrency_default, help));
  }
  if (row.report_workers_default) {
    // A plain INTEGER whose help shows the row's default.
    options.push_back(integer("--report-workers", OptionKind::INTEGER,
                              *row.report_workers_default,
                              fmt::format("Per-workspace report agents run in parallel "
                                          "(default: {}).",
                                          *row.report_workers_default)));
  }
  if (row.has_force_overwrite) {
    options.push_back(flag("--force-overwrite", "Replace existing generated outputs."));
  }
  // --deep is the last option, so it ends the command's help.
  if (row.has_deep) {
    options.push_back(flag("--deep", "Also remove the generated test and benchmark harnesses."));
  }
  return options;
}

std::string_view normalize_command_alias(std::string_view word) {
  // Scans every command row; rows without an alias are skipped, and the first row whose alias
  // equals word gives its command word. A word that matches no alias comes back unchanged.
  for (const CommandKind kind : all_command_kinds()) {
    const CommandRow& row = command_row(kind);
    if (!row.alias.empty() && row.alias == word) return row.word;
  }
  return word;
}

}  // namespace opforge
