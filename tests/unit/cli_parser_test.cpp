/*
 * Exercises the command-line parser end to end. Arguments first pass through
 * normalize_command_aliases, then parse_command_line either returns ParsedArgs or a HelpRequest,
 * or throws UsageError with argparse-style wording. Small helpers turn each outcome into a string,
 * so the table-driven cases can compare stored values, error messages and help text directly.
 */
#include <gtest/gtest.h>

#include "opforge/cli/help_text.hpp"
#include "opforge/cli/parser.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

// The same names are used for parsing and, in HelpRequests, to build the expected top-level help
// text.
const RemoteVariableNames kNames{"REMOTE_TARGET_VAR", "REMOTE_WORKDIR_VAR"};

// Aliases are normalized first, so the spellings gen_test, compare_perf and run_eval_mcp_server
// are accepted. A help outcome becomes an exception, so a case that expected values fails loudly.
ParsedArgs parse(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse_command_line(normalize_command_aliases(args), kNames);
  if (auto* parsed = std::get_if<ParsedArgs>(&outcome)) return std::move(*parsed);
  throw std::runtime_error("help requested");
}

// Returns "<parsed>" when nothing throws, including for help outcomes, so a failed case shows that
// parsing succeeded instead of showing a wrong message.
std::string usage_message(const std::vector<std::string>& args) {
  try {
    parse_command_line(normalize_command_aliases(args), kNames);
  } catch (const UsageError& error) {
    return error.what();
  }
  return "<parsed>";
}

// Tags each variant so that similar values stay distinct: the int 0 shows as "int 0" against the
// string "'0'", and an empty string "''" against "<absent>".
std::string show(const ArgValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "<absent>";
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<long long>(&value)) return "int " + std::to_string(*number);
  return "'" + std::get<std::string>(value) + "'";
}

// The whole dest map is compared, so an extra or missing dest fails the test. Options that were
// not given still appear as "<absent>" instead of being left out.
TEST(CliParser, GenTestDefaults) {
  const ParsedArgs args = parse({"gen-test", "-i", "k.py"});
  EXPECT_EQ(args.command_kind(), CommandKind::GEN_TEST);
  std::map<std::string, std::string> shown;
  for (const auto& [dest, value] : args.values()) shown[dest] = show(value);
  const std::map<std::string, std::string> expected = {
      {"input", "'k.py'"},          {"remote", "<absent>"},  {"remote_workdir", "<absent>"},
      {"output", "<absent>"},       {"verbose", "false"},    {"interact", "false"},
      {"stream_output", "true"},    {"log_tools", "false"},  {"agent", "'codex'"},
      {"test_mode", "'standalone'"}, {"prompt", "<absent>"}, {"force_overwrite", "false"},
  };
  EXPECT_EQ(shown, expected);
}

TEST(CliParser, ValuesAliasesAndForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dest;
    std::string expected;
  };
  // Notable forms in this table: a prefix such as --inp is accepted; a repeated option keeps its
  // last value; a value starting with '-' is taken after '=' or when it contains a space; and
  // integers accept "+8", "1_0" and " 3 ". The "max" value of --concurrency applies only to
  // gen-eval-batch, convert-batch and optimize-batch. A leading "--" before the command is
  // skipped.
  const Case cases[] = {
      {{"gen_test", "-i", "k.py"}, "input", "'k.py'"},
      {{"gen-test", "-i", "k.py", "--no-stream-output"}, "stream_output", "false"},
      {{"gen-test", "-i", "k.py", "--log-tool"}, "log_tools", "true"},
      {{"gen-test", "-i", "k.py", "--log-tools"}, "log_tools", "true"},
      {{"gen-test", "-ik.py"}, "input", "'k.py'"},
      {{"gen-test", "-i=k.py"}, "input", "'k.py'"},
      {{"gen-test", "--input=k.py"}, "input", "'k.py'"},
      {{"gen-test", "--inp", "k.py"}, "input", "'k.py'"},
      {{"gen-test", "-i", "a.py", "-i", "b.py"}, "input", "'b.py'"},
      {{"gen-test", "-i", "k.py", "--prompt=-x"}, "prompt", "'-x'"},
      {{"gen-test", "-i", "k.py", "--prompt", "-x is broken"}, "prompt", "'-x is broken'"},
      {{"gen-test", "-i", "k.py", "--prompt", ""}, "prompt", "''"},
      {{"gen-test", "-i", "k.py", "--test-mode", "differential"}, "test_mode", "'differential'"},
      {{"gen-eval", "-i", "k.py"}, "test_mode", "'differential'"},
      {{"gen-eval", "-i", "k.py"}, "bench_mode", "'torch-npu-profiler'"},
      {{"gen-eval", "-i", "k.py", "--enable-mcp"}, "enable_mcp", "true"},
      {{"optimize", "-i", "k.py"}, "test_mode", "<absent>"},
      {{"optimize", "-i", "k.py", "--min-round", "7"}, "min_rounds", "int 7"},
      {{"optimize", "-i", "k.py", "--min-rounds=+8"}, "min_rounds", "int 8"},
      {{"optimize", "-i", "k.py"}, "round_batch_size", "int 5"},
      {{"optimize", "-i", "k.py", "--enable-agent-hook"}, "enable_agent_hooks", "true"},
      {{"optimize", "-i", "k.py", "--target-chip", "A3"}, "target_chip", "'A3'"},
      {{"optimize", "-i", "k.py", "--no-upload"}, "no_upload", "true"},
      {{"compare-perf", "--baseline", "a", "--compare", "b", "--skip-error"},
       "skip_latency_errors", "true"},
      {{"compare_perf", "--baseline", "a", "--compare", "b"}, "metric_source", "'auto'"},
      {{"run-test", "--test-file", "t", "--operator-file", "o", "--baseline-result", "r"},
       "ref_result", "'r'"},
      {{"run-test", "--test-file", "t", "--operator-file", "o", "--baseline-operator-file", "r"},
       "ref_operator_file", "'r'"},
      {{"run-test", "--test-file", "t", "--operator-file", "o"}, "test_mode", "<absent>"},
      {{"compare-result", "--oracle-result", "r", "--new-result", "n"}, "ref_result", "'r'"},
      {{"gen-eval-batch", "-i", "d", "--concurrency", "max"}, "concurrency", "'max'"},
      {{"convert-batch", "-i", "d", "--concurrency", "max"}, "concurrency", "'max'"},
      {{"optimize-batch", "-i", "d", "--concurrency=max"}, "concurrency", "'max'"},
      {{"gen-eval-batch", "-i", "d", "--concurrency", "0"}, "concurrency", "int 0"},
      {{"gen-eval-batch", "-i", "d", "--concurrency", "-1"}, "concurrency", "int -1"},
      {{"log-check-batch", "-i", "d", "--concurrency", "0"}, "concurrency", "int 0"},
      {{"log-check-batch", "-i", "d"}, "concurrency", "int 1"},
      {{"diff-skills-update", "-i", "d", "--concurrency", " 3 "}, "concurrency", "int 3"},
      {{"diff-skills-update", "-i", "d", "--max-iterations", "1_0"}, "max_iterations", "int 10"},
      {{"report-batch", "-i", "d"}, "report_workers", "int 4"},
      {{"run-eval-mcp-server"}, "port", "int 0"},
      {{"run_eval_mcp_server", "--port", "8123"}, "port", "int 8123"},
      {{"trace-analyze", "-t", "trace.jsonl"}, "trace", "'trace.jsonl'"},
      {{"clean", "-i", ".", "-o", "out"}, "output", "'out'"},
      {{"clean", "-i", ".", "--deep"}, "deep", "true"},
      {{"status", "-i", "."}, "format", "'text'"},
      {{"verify", "-i", "."}, "phase", "'all'"},
      {{"log-check", "-i", "."}, "check_result_file", "'log_check_result.json'"},
      {{"gen-test", "-i", "k.py", "--remote", ""}, "remote", "''"},
      {{"--", "gen-test", "-i", "k.py"}, "input", "'k.py'"},
  };
  for (const auto& c : cases) {
    const ParsedArgs args = parse(c.args);
    // has() is checked separately, so a missing dest is reported by name and not only through the
    // "<absent>" rendering.
    EXPECT_TRUE(args.has(c.dest)) << c.args.front() << " " << c.dest;
    EXPECT_EQ(show(args.value(c.dest)), c.expected) << ::testing::PrintToString(c.args);
  }
}

// A dest exists only for commands that define its option: status has neither stream_output nor
// remote, and run-simulator has no verbose.
TEST(CliParser, StreamOutputExistsOnlyWhereTheOptionDoes) {
  EXPECT_TRUE(parse({"report", "-i", "."}).has("stream_output"));
  EXPECT_FALSE(parse({"status", "-i", "."}).has("stream_output"));
  EXPECT_FALSE(parse({"status", "-i", "."}).has("remote"));
  EXPECT_FALSE(parse({"run-simulator", "--bench-file", "b", "--operator-file", "o"}).has("verbose"));
}

TEST(CliParser, UsageErrors) {
  // This is the order used in invalid-choice messages, which differs from the grouped order of the
  // help text.
  const std::string commands =
      "gen-eval, gen-eval-batch, convert, convert-batch, gen-test, run-test, gen-bench, "
      "run-bench, run-simulator, compare-result, compare-perf, verify, verify-batch, status, "
      "log-check, log-check-batch, trace-analyze, run-eval-mcp-server, optimize, "
      "optimize-batch, upload-optimize, report, report-batch, clean, diff-skills-update";
  // A leading option such as --verbose does not count as the command. A choice containing a quote
  // is shown in double quotes. The --concurrency error omits "or 'max'" for commands without that
  // value, and 'MAX' is rejected because case matters. "1__0" fails while "1_0" passes.
  // Unrecognized arguments are listed in input order, even those before the command. Ambiguous
  // prefixes list every match, and a flag given "=value" is rejected.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: COMMAND"},
      {{"--verbose"}, "the following arguments are required: COMMAND"},
      {{"nope"}, "argument COMMAND: invalid choice: 'nope' (choose from " + commands + ")"},
      {{"trace_analyze", "-t", "f"},
       "argument COMMAND: invalid choice: 'trace_analyze' (choose from " + commands + ")"},
      {{"upload_optimize", "-i", "."},
       "argument COMMAND: invalid choice: 'upload_optimize' (choose from " + commands + ")"},
      {{"it's"}, "argument COMMAND: invalid choice: \"it's\" (choose from " + commands + ")"},
      {{"gen-test"}, "the following arguments are required: -i/--input"},
      {{"run-test", "--verbose"},
       "the following arguments are required: --test-file, --operator-file"},
      {{"compare-result", "--new-result", "n"},
       "the following arguments are required: --ref-result/--oracle-result"},
      {{"gen-test", "-i"}, "argument -i/--input: expected one argument"},
      {{"gen-test", "-i", "k.py", "--prompt", "-x"}, "argument --prompt: expected one argument"},
      {{"gen-test", "-i", "--verbose"}, "argument -i/--input: expected one argument"},
      {{"gen-test", "-i", "k.py", "--agent", "gpt"},
       "argument --agent: invalid choice: 'gpt' (choose from codex, opencode, pi, claude, "
       "openhands, traecli)"},
      {{"status", "-i", ".", "--format", "html"},
       "argument --format: invalid choice: 'html' (choose from text, markdown)"},
      {{"log-check-batch", "-i", "d", "--concurrency", "max"},
       "argument --concurrency: --concurrency must be an integer"},
      {{"diff-skills-update", "-i", "d", "--concurrency", "2.5"},
       "argument --concurrency: --concurrency must be an integer"},
      {{"gen-eval-batch", "-i", "d", "--concurrency", "MAX"},
       "argument --concurrency: --concurrency must be an integer or 'max'"},
      {{"optimize-batch", "-i", "d", "--concurrency", ""},
       "argument --concurrency: --concurrency must be an integer or 'max'"},
      {{"diff-skills-update", "-i", "d", "--max-iterations", "x"},
       "argument --max-iterations: --max-iterations must be an integer"},
      {{"run-eval-mcp-server", "--port", "http"}, "argument --port: invalid int value: 'http'"},
      {{"optimize", "-i", "k.py", "--min-rounds", "five"},
       "argument --min-rounds/--min-round: invalid int value: 'five'"},
      {{"optimize", "-i", "k.py", "--round-batch-size", "1__0"},
       "argument --round-batch-size: invalid int value: '1__0'"},
      {{"report-batch", "-i", "d", "--report-workers", "x"},
       "argument --report-workers: invalid int value: 'x'"},
      {{"gen-test", "-i", "k.py", "--enable-mcp"}, "unrecognized arguments: --enable-mcp"},
      {{"gen-bench", "-i", "k.py", "--enable-mcp"}, "unrecognized arguments: --enable-mcp"},
      {{"log-check", "-i", ".", "--enable-mcp"}, "unrecognized arguments: --enable-mcp"},
      {{"report", "-i", ".", "--enable-mcp"}, "unrecognized arguments: --enable-mcp"},
      {{"diff-skills-update", "-i", ".", "--enable-mcp"}, "unrecognized arguments: --enable-mcp"},
      {{"optimize-batch", "-i", "d", "--enable-agent-hooks"},
       "unrecognized arguments: --enable-agent-hooks"},
      {{"status", "-i", ".", "--no-stream-output"}, "unrecognized arguments: --no-stream-output"},
      {{"gen-test", "-i", "k.py", "extra", "--bogus", "1"},
       "unrecognized arguments: extra --bogus 1"},
      {{"--bogus", "gen-test", "-i", "k.py", "extra"}, "unrecognized arguments: --bogus extra"},
      {{"gen-test", "-i", "k.py", "--re", "x"},
       "ambiguous option: --re could match --remote, --remote-workdir"},
      {{"gen-test", "-i", "k.py", "--log-to"},
       "ambiguous option: --log-to could match --log-tools, --log-tool"},
      {{"gen-test", "-i", "k.py", "--verbose=yes"},
       "argument --verbose: ignored explicit argument 'yes'"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(usage_message(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(CliParser, HelpRequests) {
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"-h", "gen-test"}}) {
    const ParseOutcome outcome = parse_command_line(args, kNames);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << args.front();
    EXPECT_EQ(std::get<HelpRequest>(outcome).text, format_top_level_help(kNames));
  }
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"gen-test", "-h"}, {"gen-test", "--help"},
        {"gen-test", "-i", "k.py", "--he"}}) {
    const ParseOutcome outcome = parse_command_line(args, kNames);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << args.back();
    EXPECT_EQ(std::get<HelpRequest>(outcome).text.rfind("usage: opforge gen-test [-h] -i INPUT", 0), 0u);
  }
}

}  // namespace
}  // namespace opforge
