/*
 * Pins the command table. For each command kind the option rows are flattened into one string and
 * compared with an expected string, so an added, removed, reordered or renamed option, or a
 * changed default or required mark, shows up as one diff. Further tests require every option to
 * have help text and a dest with no hyphen. They also check that the underscore aliases normalise
 * to the hyphenated command words, and that each row's word, alias and help group lead back to
 * that row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>

#include "opforge/cli/command_options.hpp"
#include "opforge/core/command_table.hpp"

namespace opforge {
namespace {

// One option as the option-set table writes it: names joined by "|", a star
// when required, "=default" for non-flag defaults.
std::string describe(const OptionRow& option) {
  // Only string and long long defaults are printed, so flag defaults never appear. For example, a
  // required option named -i and --input prints -i|--input*, and --repeats with a default of 1
  // prints --repeats=1.
  std::string text;
  for (const auto name : option.names()) {
    if (!text.empty()) text += "|";
    text += name;
  }
  if (option.required) text += "*";
  if (const auto* value = std::get_if<std::string>(&option.default_value)) text += "=" + *value;
  if (const auto* value = std::get_if<long long>(&option.default_value)) {
    text += "=" + std::to_string(*value);
  }
  return text;
}

// Joins the descriptions with single spaces, in the order command_options returns them.
std::string describe_all(CommandKind kind) {
  std::string text;
  for (const auto& option : command_options(kind)) {
    if (!text.empty()) text += " ";
    text += describe(option);
  }
  return text;
}

// Shared by OPTIMIZE and OPTIMIZE_BATCH so both expectations stay in step; the two pieces sit at
// different places in each expected string.
constexpr const char* kOptimizeSet =
    "--min-rounds|--min-round=5 --round-batch-size=5 --resume=auto --reset-optimize "
    "--enable-compiler-source-analysis --enable-cann-ext-api --enable-subagent";
constexpr const char* kOptimizeSetTail =
    "--target-chip=A5 --optimize-target=kernel --optimize-knowledge=v1 --no-agent-session "
    "--round-mode=checked --no-upload --enable-report";

TEST(CommandTable, OptionSetsInOrder) {
  // Shared by the commands that take the full agent option group; GEN_TEST spells out its own
  // agent options because it has no --enable-mcp.
  const std::string agent_options =
      "--no-stream-output --log-tools|--log-tool --agent=codex --enable-mcp";
  const std::vector<std::pair<CommandKind, std::string>> expected = {
      {CommandKind::GEN_EVAL,
       "-i|--input* --remote --remote-workdir -o|--output --verbose --interact " + agent_options +
           " --test-mode=differential --bench-mode=torch-npu-profiler --prompt --force-overwrite"},
      {CommandKind::GEN_EVAL_BATCH,
       "-i|--input* --remote --remote-workdir --verbose " + agent_options +
           " --test-mode=differential --bench-mode=torch-npu-profiler --prompt --operator-filter "
           "--concurrency=1"},
      {CommandKind::CONVERT,
       "-i|--input* --remote --remote-workdir -o|--output --verbose --interact " + agent_options +
           " --test-mode=differential --prompt --force-overwrite"},
      {CommandKind::CONVERT_BATCH,
       "-i|--input* --remote --remote-workdir --verbose " + agent_options +
           " --test-mode=differential --prompt --operator-filter --concurrency=1"},
      {CommandKind::GEN_TEST,
       "-i|--input* --remote --remote-workdir -o|--output --verbose --interact --no-stream-output "
       "--log-tools|--log-tool --agent=codex --test-mode=standalone --prompt --force-overwrite"},
      {CommandKind::RUN_TEST,
       "--test-file* --operator-file* --ref-result|--baseline-result "
       "--ref-operator-file|--baseline-operator-file --remote --remote-workdir "
       "--keep-remote-workdir -o|--output --verbose --test-mode"},
      {CommandKind::GEN_BENCH,
       "-i|--input* --remote --remote-workdir -o|--output --verbose --interact --no-stream-output "
       "--log-tools|--log-tool --agent=codex --bench-mode=torch-npu-profiler --prompt "
       "--force-overwrite"},
      {CommandKind::RUN_BENCH,
       "--bench-file* --operator-file* --remote --remote-workdir --keep-remote-workdir "
       "-o|--output --verbose --bench-mode --npu-devices"},
      {CommandKind::RUN_SIMULATOR, "--bench-file* --operator-file* --case-id --kernel-name"},
      {CommandKind::COMPARE_RESULT,
       "--ref-result|--oracle-result* --new-result* --remote --remote-workdir --verbose"},
      {CommandKind::COMPARE_PERF,
       "--baseline* --compare* --skip-latency-errors|--skip-error --metric-source=auto"},
      {CommandKind::VERIFY,
       "-i|--input* --phase=all --repeats=1 --remote --remote-workdir --keep-remote-workdir --verbose "
       "--test-mode --bench-mode"},
      {CommandKind::VERIFY_BATCH,
       "-i|--input* --force-verify --repeats=1 --remote --remote-workdir --keep-remote-workdir --verbose"},
      {CommandKind::STATUS, "-i|--input* --format=text --verbose"},
      {CommandKind::LOG_CHECK,
       "-i|--input* --verbose --no-stream-output --log-tools|--log-tool --agent=codex "
       "--check-result-file=log_check_result.json"},
      {CommandKind::LOG_CHECK_BATCH,
       "-i|--input* --verbose --no-stream-output --log-tools|--log-tool --agent=codex "
       "--check-result-file=log_check_result.json --summary-file=log_check_summary.md "
       "--concurrency=1"},
      {CommandKind::TRACE_ANALYZE, "-t|--trace*"},
      {CommandKind::RUN_EVAL_MCP_SERVER, "--port=0"},
      {CommandKind::OPTIMIZE,
       fmt::format("-i|--input* --remote --remote-workdir -o|--output --verbose --interact {} "
                   "--test-mode --bench-mode {} --enable-agent-hooks|--enable-agent-hook {} "
                   "--prompt",
                   agent_options, kOptimizeSet, kOptimizeSetTail)},
      {CommandKind::OPTIMIZE_BATCH,
       fmt::format("-i|--input* --remote --remote-workdir --verbose {} --test-mode --bench-mode "
                   "{} {} --prompt --operator-filter --concurrency=1",
                   agent_options, kOptimizeSet, kOptimizeSetTail)},
      {CommandKind::UPLOAD_OPTIMIZE, "-i|--input* --verbose --url --dry-run"},
      {CommandKind::REPORT,
       "-i|--input* --verbose --interact --no-stream-output --agent=codex --prompt"},
      {CommandKind::REPORT_BATCH,
       "-i|--input* --verbose --no-stream-output --agent=codex --report-workers=4"},
      {CommandKind::CLEAN, "-i|--input* -o|--output --verbose --deep"},
      {CommandKind::DIFF_SKILLS_UPDATE,
       "-i|--input* --verbose --no-stream-output --agent=codex --source=code-diff --skills-dir "
       "--update-skills-dir --max-iterations=3 --force --skip-existing "
       "--promote-converged-skills --concurrency=1"},
  };
  // Because of the count check, a new command kind fails here until its expected options are
  // added.
  ASSERT_EQ(expected.size(), kCommandKindCount);
  for (const auto& [kind, options] : expected) {
    EXPECT_EQ(describe_all(kind), options) << command_value(kind);
  }
}

// Every option of every kind must have help text and a dest without a hyphen; a failure names the
// command and the option.
TEST(CommandTable, EveryOptionHasHelpAndADestination) {
  for (const CommandKind kind : all_command_kinds()) {
    for (const auto& option : command_options(kind)) {
      EXPECT_FALSE(option.help.empty()) << command_value(kind) << " " << option.long_name;
      EXPECT_EQ(option.dest.find('-'), std::string::npos) << option.dest;
    }
  }
}

// Underscore spellings map to the hyphenated command word only for rows that declare that alias;
// other words, words already hyphenated and flags come back unchanged.
TEST(CommandTable, AliasNormalisationOfTheCommandWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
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
      // No alias: these stay as written and are rejected as command words.
      {"trace_analyze", "trace_analyze"},
      {"upload_optimize", "upload_optimize"},
      {"gen-test", "gen-test"},
      {"-h", "-h"},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(normalize_command_alias(word), expected) << word;
  }
}

// A row with a mistyped word, alias or group would leave its command
// unreachable or missing from the top-level help.
TEST(CommandTable, EveryRowIsReachableAndListed) {
  // For each kind, the row must carry that kind, command_kind_from_value must map the word back to
  // it, any alias must normalise to the word, and the help group must be one of kHelpGroups.
  for (const CommandKind kind : all_command_kinds()) {
    const CommandRow& row = command_row(kind);
    SCOPED_TRACE(std::string(row.word));
    EXPECT_EQ(row.kind, kind);
    EXPECT_EQ(command_kind_from_value(row.word), kind);
    if (!row.alias.empty()) EXPECT_EQ(normalize_command_alias(row.alias), row.word);
    EXPECT_NE(std::find(kHelpGroups.begin(), kHelpGroups.end(), row.help_group), kHelpGroups.end());
  }
}

}  // namespace
}  // namespace opforge
