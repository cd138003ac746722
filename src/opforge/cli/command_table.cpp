/*
 * Holds the compile-time table of command specifications, one row per CommandKind and stored at
 * that kind's index, and derives each command's options from it. A constexpr check proves each row
 * sits at its kind's index, so command_spec can index the array directly. command_options reads a
 * spec and appends option groups in a fixed order through builders that fill OptionSpec values.
 * Some options are decided by the kind rather than by a spec field: MCP support, the --input help,
 * the log-check file options, agent hooks and --deep. normalize_command_alias maps underscore
 * spellings of command words through a fixed table.
 */
#include "opforge/cli/command_table.hpp"

#include <fmt/format.h>
#include <utility>

#include "opforge/agents/backend_table.hpp"

namespace opforge {
namespace {

using K = CommandKind;

// Rows in CommandKind order; the static_assert below keeps it that way.
constexpr std::array<CommandSpec, kCommandKindCount> kCommandSpecs = {{
    {.kind = K::GEN_EVAL,
     .handler = handle_gen_eval,
     .help_group = "Generation",
     .help_summary = "Generate test and benchmark harnesses for one operator.",
     .description = "Generate test and benchmark harnesses for one operator file.",
     .has_remote = true,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_test_mode = true,
     .test_mode_default = "differential",
     .has_bench_mode = true,
     .bench_mode_default = "torch-npu-profiler",
     .has_prompt = true,
     .has_force_overwrite = true,
     .has_log_tools = true},
    {.kind = K::GEN_EVAL_BATCH,
     .handler = handle_gen_eval_batch,
     .help_group = "Generation",
     .help_summary = "Generate evaluation harnesses for multiple workspaces.",
     .description = "Generate evaluation harnesses for multiple operator workspaces.",
     .has_output = false,
     .has_remote = true,
     .has_agent = true,
     .has_show_output = true,
     .has_test_mode = true,
     .test_mode_default = "differential",
     .has_bench_mode = true,
     .bench_mode_default = "torch-npu-profiler",
     .has_prompt = true,
     .concurrency_default = 1,
     .concurrency_accepts_max = true,
     .has_log_tools = true,
     .has_operator_filter = true},
    {.kind = K::CONVERT,
     .handler = handle_convert,
     .help_group = "Conversion",
     .help_summary = "Convert one PyTorch operator into a Triton NPU-backed PyTorch operator.",
     .description = "Convert one PyTorch operator file into a Triton NPU-backed PyTorch operator.",
     .has_remote = true,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_test_mode = true,
     .test_mode_default = "differential",
     .has_prompt = true,
     .has_force_overwrite = true,
     .has_log_tools = true},
    {.kind = K::CONVERT_BATCH,
     .handler = handle_convert_batch,
     .help_group = "Conversion",
     .help_summary = "Convert multiple operator workspaces.",
     .description = "Convert multiple operator workspaces through the convert workflow.",
     .has_output = false,
     .has_remote = true,
     .has_agent = true,
     .has_show_output = true,
     .has_test_mode = true,
     .test_mode_default = "differential",
     .has_prompt = true,
     .concurrency_default = 1,
     .concurrency_accepts_max = true,
     .has_log_tools = true,
     .has_operator_filter = true},
    {.kind = K::GEN_TEST,
     .handler = handle_gen_test,
     .help_group = "Generation",
     .help_summary = "Generate a test harness for one operator.",
     .description = "Generate a test harness for one operator file.",
     .has_remote = true,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_test_mode = true,
     .test_mode_default = "standalone",
     .has_prompt = true,
     .has_force_overwrite = true,
     .has_log_tools = true},
    {.kind = K::RUN_TEST,
     .handler = handle_run_test,
     .help_group = "Execution",
     .help_summary = "Run a generated test harness against an operator.",
     .description = "Run a generated test harness against one operator file.",
     .input_mode = "run-test",
     .has_remote = true,
     .keep_remote_workdir = true,
     .has_test_mode = true},
    {.kind = K::GEN_BENCH,
     .handler = handle_gen_bench,
     .help_group = "Generation",
     .help_summary = "Generate a benchmark harness for one operator.",
     .description = "Generate a benchmark harness for one operator file.",
     .has_remote = true,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_bench_mode = true,
     .bench_mode_default = "torch-npu-profiler",
     .has_prompt = true,
     .has_force_overwrite = true,
     .has_log_tools = true},
    {.kind = K::RUN_BENCH,
     .handler = handle_run_bench,
     .help_group = "Execution",
     .help_summary = "Run a generated benchmark harness against an operator.",
     .description = "Run a generated benchmark harness against one operator file.",
     .input_mode = "run-bench",
     .has_remote = true,
     .keep_remote_workdir = true,
     .has_bench_mode = true,
     .has_npu_devices = true},
    {.kind = K::RUN_SIMULATOR,
     .handler = handle_run_simulator,
     .help_group = "Execution",
     .help_summary = "Run one benchmark case under msprof op simulator.",
     .description =
         "Run one generated benchmark case under msprof op simulator against one operator file.",
     .input_mode = "run-simulator",
     .has_output = false,
     .has_verbose = false},
    {.kind = K::COMPARE_RESULT,
     .handler = handle_compare_result,
     .help_group = "Comparison",
     .help_summary = "Compare oracle and candidate result files.",
     .description = "Compare oracle and candidate result files for correctness.",
     .input_mode = "compare-result",
     .has_output = false,
     .has_remote = true},
    {.kind = K::COMPARE_PERF,
     .handler = handle_compare_perf,
     .help_group = "Comparison",
     .help_summary = "Compare baseline and candidate performance reports.",
     .description = "Compare baseline and candidate performance reports.",
     .input_mode = "compare-perf",
     .has_output = false,
     .has_verbose = false},
    {.kind = K::VERIFY,
     .handler = handle_verify,
     .help_group = "Verification",
     .help_summary = "Verify test and benchmark artifacts for one workspace.",
     .description = "Verify test and benchmark artifacts for one optimization workspace.",
     .has_output = false,
     .has_remote = true,
     .keep_remote_workdir = true,
     .has_test_mode = true,
     .has_bench_mode = true,
     .has_verify_phase = true},
    {.kind = K::VERIFY_BATCH,
     .handler = handle_verify_batch,
     .help_group = "Verification",
     .help_summary = "Verify artifacts for multiple optimization workspaces.",
     .description = "Verify artifacts for multiple optimization workspaces.",
     .has_output = false,
     .has_remote = true,
     .keep_remote_workdir = true,
     .has_force_verify = true},
    {.kind = K::STATUS,
     .handler = handle_status,
     .help_group = "Status",
     .help_summary = "Show optimization status for one workspace.",
     .description = "Show optimization status for one workspace.",
     .has_output = false,
     .has_format = true},
    {.kind = K::LOG_CHECK,
     .handler = handle_log_check,
     .help_group = "Optimization",
     .help_summary = "Run log strategy validation for one workspace.",
     .description = "Run log validation and write structured JSON results.",
     .has_output = false,
     .has_agent = true,
     .has_show_output = true,
     .has_log_tools = true},
    {.kind = K::LOG_CHECK_BATCH,
     .handler = handle_log_check_batch,
     .help_group = "Optimization",
     .help_summary = "Run log strategy validation across multiple workspaces.",
     .description = "Run log strategy validation across multiple operator workspaces and write a "
                    "root summary.",
     .has_output = false,
     .has_agent = true,
     .has_show_output = true,
     .concurrency_default = 1,
     .has_log_tools = true},
    {.kind = K::TRACE_ANALYZE,
     .handler = handle_trace_analyze,
     .help_group = "Optimization",
     .help_summary = "Analyze a trace file and generate a JSON summary.",
     .description = "Parse a trace JSONL file and generate a structured JSON summary report.",
     .input_mode = "trace-analyze",
     .has_output = false,
     .has_verbose = false},
    {.kind = K::RUN_EVAL_MCP_SERVER,
     .handler = handle_run_eval_mcp_server,
     .help_group = "Execution",
     .help_summary = "Start the shared run-eval HTTP MCP server in the foreground.",
     .description = "Start the shared run-eval HTTP MCP server in the foreground for standalone "
                    "debugging.",
     .input_mode = "run-eval-mcp-server",
     .has_output = false,
     .has_verbose = false},
    {.kind = K::OPTIMIZE,
     .handler = handle_optimize,
     .help_group = "Optimization",
     .help_summary = "Run the optimization workflow for one operator.",
     .description = "Run the optimization workflow for one operator file.",
     .has_remote = true,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_test_mode = true,
     .has_bench_mode = true,
     .has_optimize_options = true,
     .has_prompt = true,
     .has_log_tools = true},
    {.kind = K::OPTIMIZE_BATCH,
     .handler = handle_optimize_batch,
     .help_group = "Optimization",
     .help_summary = "Run optimization across multiple workspaces.",
     .description = "Run optimization across multiple operator workspaces.",
     .has_output = false,
     .has_remote = true,
     .has_agent = true,
     .has_show_output = true,
     .has_test_mode = true,
     .has_bench_mode = true,
     .has_optimize_options = true,
     .has_prompt = true,
     .concurrency_default = 1,
     .concurrency_accepts_max = true,
     .has_log_tools = true,
     .has_operator_filter = true},
    {.kind = K::UPLOAD_OPTIMIZE,
     .handler = handle_upload_optimize,
     .help_group = "Optimization",
     .help_summary = "Upload one optimize workspace to an analysis server.",
     .description = "Upload one optimize workspace to an analysis server.",
     .has_output = false,
     .has_url = true},
    {.kind = K::REPORT,
     .handler = handle_report,
     .help_group = "Reporting",
     .help_summary = "Generate operator-level optimization report.",
     .description = "Launch an agent to read workspace artifacts and render report.md.",
     .has_output = false,
     .has_agent = true,
     .has_interact = true,
     .has_show_output = true,
     .has_prompt = true},
    {.kind = K::REPORT_BATCH,
     .handler = handle_report_batch,
     .help_group = "Reporting",
     .help_summary = "Collect report-batch state and generate batch and per-workspace reports.",
     .description = "Scan a batch root, collect results into report-batch-state.json, render "
                    "report-batch.md, and generate per-workspace report.md via agent.",
     .has_output = false,
     .has_agent = true,
     .has_show_output = true,
     .report_workers_default = 4},
    {.kind = K::CLEAN,
     .handler = handle_clean,
     .help_group = "Status",
     .help_summary = "Remove known generated artifacts from one workspace or a batch root.",
     .description =
         "Remove known generated artifacts from one operator workspace or a batch root."},
    {.kind = K::DIFF_SKILLS_UPDATE,
     .handler = handle_diff_skills_update,
     .help_group = "Optimization",
     .help_summary = "Update optimize skills from baseline/opt diffs and simulate regeneration.",
     .description = "Scan operator directories, update optimize skills from opt diffs, and run a "
                    "simulate loop.",
     .has_output = false,
     .has_agent = true,
     .has_show_output = true,
     .concurrency_default = 1,
     .has_diff_skills_update_options = true},
}};

// True only if each row's kind, cast to an index, equals the row's position. A misordered or
// missing row fails the build instead of letting command_spec return the wrong command.
constexpr bool rows_follow_enumeration() {
  for (std::size_t i = 0; i < kCommandSpecs.size(); ++i) {
    if (static_cast<std::size_t>(kCommandSpecs[i].kind) != i) return false;
  }
  return true;
}
// Evaluated at compile time, so any reordering of kCommandSpecs or CommandKind has to keep the two
// in step.
static_assert(rows_follow_enumeration(), "command table rows must follow CommandKind order");

// Allowed values for the choice options built below. They are namespace-scope constants, so
// anything that refers to them stays valid for the whole run.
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

// Chosen by kind, not by a spec field. Only the six kinds listed get --enable-mcp, and even they
// get it only when their spec has an agent.
bool is_mcp_enabled(CommandKind kind) {
  switch (kind) {
    case K::GEN_EVAL:
    case K::GEN_EVAL_BATCH:
    case K::CONVERT:
    case K::CONVERT_BATCH:
    case K::OPTIMIZE:
    case K::OPTIMIZE_BATCH:
      return true;
    default:
      return false;
  }
}

// Destination: the long name without its leading dashes, inner dashes
// turned into underscores.
std::string dest_of(std::string_view long_name) {
  // substr(2) expects a name that starts with "--". "--check-result-file" becomes
  // "check_result_file", and an alias stores into this same destination.
  std::string dest(long_name.substr(2));
  for (char& c : dest) {
    if (c == '-') c = '_';
  }
  return dest;
}

// Built on its own rather than from text(), so a flag is never required and its default is false.
OptionSpec flag(std::string_view long_name, std::string help, std::string_view alias = {}) {
  OptionSpec spec;
  spec.long_name = long_name;
  spec.alias = alias;
  spec.dest = dest_of(long_name);
  spec.kind = OptionKind::FLAG;
  spec.default_value = false;
  spec.help = std::move(help);
  return spec;
}

// Base builder for one-word options, with no default and no choices. choice() and integer() start
// from it.
OptionSpec text(std::string_view long_name, std::string help, bool required = false,
                std::string_view alias = {}) {
  OptionSpec spec;
  spec.long_name = long_name;
  spec.alias = alias;
  spec.dest = dest_of(long_name);
  spec.kind = OptionKind::TEXT;
  spec.required = required;
  spec.help = std::move(help);
  return spec;
}

// A nullopt default leaves the value unset, and default_note then reports "(no default)".
template <std::size_t N>
OptionSpec choice(std::string_view long_name, const std::array<std::string_view, N>& choices,
                  std::optional<std::string_view> default_value, std::string help) {
  OptionSpec spec = text(long_name, std::move(help));
  spec.choices = choices;
  if (default_value) spec.default_value = std::string(*default_value);
  return spec;
}

// kind selects INTEGER or a checked variant; they differ only in how a bad value is reported. The
// default is stored as a number.
OptionSpec integer(std::string_view long_name, OptionKind kind, long long default_value,
                   std::string help, std::string_view alias = {}) {
  OptionSpec spec = text(long_name, std::move(help), false, alias);
  spec.kind = kind;
  spec.default_value = default_value;
  return spec;
}

// Takes and returns the spec by value so it can wrap a builder call inline.
OptionSpec with_short(OptionSpec spec, std::string_view short_name) {
  spec.short_name = short_name;
  return spec;
}

// Replaces any earlier default with a text value.
OptionSpec with_text_default(OptionSpec spec, std::string_view value) {
  spec.default_value = std::string(value);
  return spec;
}

// Batch kinds take a root of workspaces, single-workspace kinds take one workspace directory, and
// clean and diff-skills-update have their own wording. Every other kind takes an operator file or
// a directory that holds one.
std::string input_help(CommandKind kind) {
  switch (kind) {
    case K::GEN_EVAL_BATCH:
    case K::CONVERT_BATCH:
    case K::VERIFY_BATCH:
    case K::LOG_CHECK_BATCH:
    case K::OPTIMIZE_BATCH:
    case K::REPORT_BATCH:
      return "Batch root whose immediate subdirectories are operator workspaces.";
    case K::STATUS:
    case K::VERIFY:
    case K::LOG_CHECK:
    case K::UPLOAD_OPTIMIZE:
    case K::REPORT:
      return "Operator workspace directory.";
    case K::CLEAN:
      return "Operator workspace or batch root to clean.";
    case K::DIFF_SKILLS_UPDATE:
      return "Root directory whose operator directories are scanned.";
    default:
      return "Operator file, or a workspace directory holding a single operator file.";
  }
}

// "torch-npu-profiler" gives " (default: torch-npu-profiler)", and nullopt gives " (no default)".
std::string default_note(std::optional<std::string_view> value) {
  return value ? fmt::format(" (default: {})", *value) : std::string(" (no default)");
}

void add_primary_options(const CommandSpec& spec, std::vector<OptionSpec>& options) {
  // Branches on the spec's input_mode text. A mode that matches no branch adds no primary options
  // at all, so a mistyped mode silently leaves the command without inputs.
  const std::string_view mode = spec.input_mode;
  if (mode == "input") {
    options.push_back(with_short(text("--input", input_help(spec.kind), true), "-i"));
  } else if (mode == "run-test") {
    options.push_back(text("--test-file", "Generated test harness file.", true));
    options.push_back(text("--operator-file", "Operator file the harness runs against.", true));
    // --baseline-result is an alias that stores into ref_result.
    options.push_back(text("--ref-result",
                           "Reference result file the differential test compares against.",
                           false, "--baseline-result"));
    options.push_back(text("--ref-operator-file",
                           "Reference operator file whose results serve as the reference.",
                           false, "--baseline-operator-file"));
  } else if (mode == "run-bench" || mode == "run-simulator") {
    options.push_back(text("--bench-file", "Generated benchmark harness file.", true));
    options.push_back(text("--operator-file", "Operator file the harness runs against.", true));
    // run-simulator adds case and kernel selection after the harness pair it shares with
    // run-bench.
    if (mode == "run-simulator") {
      options.push_back(text("--case-id", "Benchmark case to run under the simulator."));
      options.push_back(text("--kernel-name", "Kernel to profile under the simulator."));
    }
  } else if (mode == "compare-result") {
    // --oracle-result is an alias that stores into ref_result.
    options.push_back(text("--ref-result", "Oracle (reference) result file.", true,
                           "--oracle-result"));
    options.push_back(text("--new-result", "Candidate result file.", true));
  } else if (mode == "compare-perf") {
    options.push_back(text("--baseline", "Baseline performance report.", true));
    options.push_back(text("--compare", "Candidate performance report.", true));
    // --skip-error is an alias that stores into skip_latency_errors.
    options.push_back(flag("--skip-latency-errors",
                           "Skip latency entries that cannot be parsed and compare the valid ones.",
                           "--skip-error"));
    options.push_back(choice("--metric-source", kMetricSourceChoices, "auto",
                             "Latency metric to compare (default: auto)."));
  } else if (mode == "run-eval-mcp-server") {
    // Plain INTEGER with default 0. Per its help, 0 lets the server pick a free port.
    options.push_back(integer("--port", OptionKind::INTEGER, 0,
                              "Port on the loopback address; 0 picks a free port (default: 0)."));
  } else if (mode == "trace-analyze") {
    // -t is the short name shown before --trace.
    options.push_back(with_short(text("--trace", "Path to the trace JSONL file.", true), "-t"));
  }
}

// Only the OPTIMIZE kind gets --enable-agent-hooks (alias --enable-agent-hook). The rest of the
// group is added for any kind whose spec sets has_optimize_options.
void add_optimize_options(CommandKind kind, std::vector<OptionSpec>& options) {
  // --min-round is an alias for --min-rounds. Both counts are plain INTEGER with default 5.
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
  if (kind == K::OPTIMIZE) {
    options.push_back(flag("--enable-agent-hooks",
                           "Install the agent's guard and trace hooks for the run.",
                           "--enable-agent-hook"));
  }
  // A5 is the default chip, which matches the requirement that the help of --enable-cann-ext-api
  // states.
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
// fallback under the input.
void add_diff_skills_update_options(std::vector<OptionSpec>& options) {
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

std::vector<std::string_view> OptionSpec::names() const {
  // Short name, long name, alias, in that order. An empty short name or alias is skipped, giving
  // one to three names.
  std::vector<std::string_view> result;
  if (!short_name.empty()) result.push_back(short_name);
  result.push_back(long_name);
  if (!alias.empty()) result.push_back(alias);
  return result;
}

const CommandSpec& command_spec(CommandKind kind) {
  // at() throws std::out_of_range for a kind outside the table instead of reading past it. A valid
  // kind maps straight to its row because of the ordering check.
  return kCommandSpecs.at(static_cast<std::size_t>(kind));
}

std::vector<OptionSpec> command_options(CommandKind kind) {
  const CommandSpec& spec = command_spec(kind);
  std::vector<OptionSpec> options;
  // Only avoids regrowth; a command with more options still works.
  options.reserve(40);
  add_primary_options(spec, options);
  // The blocks below run in a fixed order that is also the help order, so moving one reorders
  // every command's help.
  if (spec.has_format) {
    options.push_back(choice("--format", kFormatChoices, "text", "Output format (default: text)."));
  }
  if (spec.has_verify_phase) {
    options.push_back(choice("--phase", kPhaseChoices, "all",
                             "Artifacts to verify (default: all)."));
  }
  if (spec.has_force_verify) {
    options.push_back(flag("--force-verify",
                           "Verify again even when a verify state already exists."));
  }
  // --keep-remote-workdir exists only alongside --remote, for specs that also set
  // keep_remote_workdir.
  if (spec.has_remote) {
    options.push_back(text("--remote", "SSH target to run harnesses on, for example user@host."));
    options.push_back(text("--remote-workdir", "Workspace root on the remote host."));
    if (spec.keep_remote_workdir) {
      options.push_back(flag("--keep-remote-workdir",
                             "Keep the remote workspace after the run."));
    }
  }
  // Rows in the table that set has_output to false get no -o/--output.
  if (spec.has_output) {
    options.push_back(with_short(text("--output", "Output file path."), "-o"));
  }
  // Rows that set has_verbose to false get no --verbose.
  if (spec.has_verbose) {
    options.push_back(flag("--verbose", "Print diagnostics on standard error."));
  }
  if (spec.has_url) {
    options.push_back(text("--url", "Upload server base URL (/uploads appended automatically)"));
  }
  // Among the rows shown, only single-operator agent commands and report set has_interact.
  if (spec.has_interact) {
    options.push_back(flag("--interact", "Run the agent attached to the terminal."));
  }
  if (spec.has_show_output) {
    // The flag reads as a negative but stores into stream_output as a FALSE_FLAG: absent gives
    // true, present gives false.
    OptionSpec stream = flag("--no-stream-output",
                             "Disable live streaming of non-interactive agent output.");
    stream.dest = "stream_output";
    stream.kind = OptionKind::FALSE_FLAG;
    stream.default_value = true;
    options.push_back(std::move(stream));
  }
  if (spec.has_log_tools) {
    // --log-tool is an alias for --log-tools.
    options.push_back(flag("--log-tools", "Record the agent's tool calls in a trace file.",
                           "--log-tool"));
  }
  if (spec.has_agent) {
    // agent_names() supplies the allowed values, and codex is the stored default.
    options.push_back(choice("--agent", agent_names(), "codex",
                             "Code agent that does the work (default: codex)."));
    // MCP follows the kind, so a new agent command must be added to is_mcp_enabled as well to get
    // --enable-mcp.
    if (is_mcp_enabled(kind)) {
      options.push_back(flag("--enable-mcp",
                             "Stage the MCP-backed run-eval skill and configure request-scoped MCP "
                             "servers."));
    }
  }
  // test_mode_default is used both as the stored default and in the help note, so the two agree.
  // Specs such as run-test, verify and optimize set no default here.
  if (spec.has_test_mode) {
    options.push_back(choice("--test-mode", kTestModeChoices, spec.test_mode_default,
                             "Test harness mode" + default_note(spec.test_mode_default) + "."));
  }
  // Likewise for benchmarks: gen-eval and gen-bench store "torch-npu-profiler", while run-bench,
  // verify and the optimize kinds set none in their rows.
  if (spec.has_bench_mode) {
    options.push_back(choice("--bench-mode", kBenchModeChoices, spec.bench_mode_default,
                             "Benchmark measurement mode" + default_note(spec.bench_mode_default) +
                                 "."));
  }
  // Only run-bench sets has_npu_devices among the rows shown.
  if (spec.has_npu_devices) {
    options.push_back(text("--npu-devices", "NPU devices to run on, for example 0,1."));
  }
  // The kind is passed down so that only OPTIMIZE receives the agent-hooks flag.
  if (spec.has_optimize_options) add_optimize_options(kind, options);
  if (spec.has_prompt) {
    options.push_back(text("--prompt", "Additional instructions for the agent."));
  }
  // Offered by the three batch kinds that set has_operator_filter: gen-eval-batch, convert-batch
  // and optimize-batch.
  if (spec.has_operator_filter) {
    options.push_back(text("--operator-filter",
                           "Shell-style glob matched against the selected operator filename "
                           "basename after built-in exclusions."));
  }
  if (spec.has_diff_skills_update_options) add_diff_skills_update_options(options);
  // Chosen by kind: both log-check commands get --check-result-file, and only the batch one gets
  // --summary-file, each with a text default so its destination is filled.
  if (kind == K::LOG_CHECK || kind == K::LOG_CHECK_BATCH) {
    options.push_back(with_text_default(
        text("--check-result-file", "Workspace-relative log check result JSON file name."),
        "log_check_result.json"));
  }
  if (kind == K::LOG_CHECK_BATCH) {
    options.push_back(with_text_default(
        text("--summary-file", "Root-relative batch log check summary file name."),
        "log_check_summary.md"));
  }
  // Only specs with a concurrency default get --concurrency. gen-eval-batch, convert-batch and
  // optimize-batch accept max and get CHECKED_INTEGER_OR_MAX. log-check-batch and
  // diff-skills-update get CHECKED_INTEGER, each with default 1.
  if (spec.concurrency_default) {
    const OptionKind concurrency_kind = spec.concurrency_accepts_max
                                            ? OptionKind::CHECKED_INTEGER_OR_MAX
                                            : OptionKind::CHECKED_INTEGER;
    const std::string help =
        spec.concurrency_accepts_max
            ? fmt::format("Workspaces processed in parallel, or max for one per workspace "
                          "(default: {}).",
                          *spec.concurrency_default)
            : fmt::format("Workspaces processed in parallel (default: {}).",
                          *spec.concurrency_default);
    options.push_back(integer("--concurrency", concurrency_kind, *spec.concurrency_default, help));
  }
  // Only report-batch sets this, with default 4, as a plain INTEGER.
  if (spec.report_workers_default) {
    options.push_back(integer("--report-workers", OptionKind::INTEGER,
                              *spec.report_workers_default,
                              fmt::format("Per-workspace report agents run in parallel "
                                          "(default: {}).",
                                          *spec.report_workers_default)));
  }
  // Offered by the single-operator generation and conversion kinds that set has_force_overwrite.
  if (spec.has_force_overwrite) {
    options.push_back(flag("--force-overwrite", "Replace existing generated outputs."));
  }
  // Chosen by kind: only clean gets --deep, and it is always its last option.
  if (kind == K::CLEAN) {
    options.push_back(flag("--deep", "Also remove the generated test and benchmark harnesses."));
  }
  return options;
}

std::string_view normalize_command_alias(std::string_view word) {
  // Underscore spellings of command words. "report" and "clean" map to themselves, so they come
  // back the same either way.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kAliases = {{
      {"gen_eval", "gen-eval"},
      {"gen_eval_batch", "gen-eval-batch"},
      {"convert_batch", "convert-batch"},
      {"gen_test", "gen-test"},
      {"run_test", "run-test"},
      {"gen_bench", "gen-bench"},
      {"run_bench", "run-bench"},
      {"run_simulator", "run-simulator"},
      {"run_eval_mcp_server", "run-eval-mcp-server"},
      {"compare_result", "compare-result"},
      {"compare_perf", "compare-perf"},
      {"verify_batch", "verify-batch"},
      {"optimize_batch", "optimize-batch"},
      {"log_check", "log-check"},
      {"log_check_batch", "log-check-batch"},
      {"diff_skills_update", "diff-skills-update"},
      {"report_batch", "report-batch"},
      {"report", "report"},
      {"clean", "clean"},
  }};
  // Linear scan over the fixed table; the first equal entry gives the command word, and any other
  // word, including a dashed spelling, comes back unchanged.
  for (const auto& [alias, command] : kAliases) {
    if (alias == word) return command;
  }
  return word;
}

}  // namespace opforge
