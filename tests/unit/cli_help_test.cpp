/*
 * Pins the exact top-level and per-command help text, including the column positions, the spacing
 * used for overlong names and the line wrapping at a given width.
 */
#include <gtest/gtest.h>

#include "opforge/cli/help_text.hpp"

namespace opforge {
namespace {

// Command names sit in a field that starts each description at column 25 (2 spaces of indent plus
// 23), and long descriptions such as the convert line are not wrapped.
TEST(CliHelp, TopLevelHelpVerbatim) {
  // Environment descriptions start at column 39 (for example, 2 + 25 for OPFORGE_BATCH_NPU_DEVICES
  // + 12 spaces). A longer name such as OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_WINDOW (37 characters) runs
  // past that column and is followed by a single space on the same line instead of wrapping.
  const std::string expected =
      "usage: opforge [-h] COMMAND ...\n"
      "\n"
      "Generate, run, verify, and optimize Triton NPU operator workflows.\n"
      "\n"
      "Command groups:\n"
      "Generation:\n"
      "  gen-eval               Generate test and benchmark harnesses for one operator.\n"
      "  gen-eval-batch         Generate evaluation harnesses for multiple workspaces.\n"
      "  gen-test               Generate a test harness for one operator.\n"
      "  gen-bench              Generate a benchmark harness for one operator.\n"
      "Conversion:\n"
      "  convert                Convert one PyTorch operator into a Triton NPU-backed PyTorch operator.\n"
      "  convert-batch          Convert multiple operator workspaces.\n"
      "Execution:\n"
      "  run-test               Run a generated test harness against an operator.\n"
      "  run-bench              Run a generated benchmark harness against an operator.\n"
      "  run-simulator          Run one benchmark case under msprof op simulator.\n"
      "  run-eval-mcp-server    Start the shared run-eval HTTP MCP server in the foreground.\n"
      "Comparison:\n"
      "  compare-result         Compare oracle and candidate result files.\n"
      "  compare-perf           Compare baseline and candidate performance reports.\n"
      "Status:\n"
      "  status                 Show optimization status for one workspace.\n"
      "  clean                  Remove known generated artifacts from one workspace or a batch root.\n"
      "Verification:\n"
      "  verify                 Verify test and benchmark artifacts for one workspace.\n"
      "  verify-batch           Verify artifacts for multiple optimization workspaces.\n"
      "Optimization:\n"
      "  log-check              Run log strategy validation for one workspace.\n"
      "  log-check-batch        Run log strategy validation across multiple workspaces.\n"
      "  trace-analyze          Analyze a trace file and generate a JSON summary.\n"
      "  optimize               Run the optimization workflow for one operator.\n"
      "  optimize-batch         Run optimization across multiple workspaces.\n"
      "  upload-optimize        Upload one optimize workspace to an analysis server.\n"
      "  diff-skills-update     Update optimize skills from baseline/opt diffs and simulate regeneration.\n"
      "Reporting:\n"
      "  report                 Generate operator-level optimization report.\n"
      "  report-batch           Collect report-batch state and generate batch and per-workspace reports.\n"
      "\n"
      "Examples:\n"
      "  opforge gen-test -i kernel.py\n"
      "  opforge convert -i kernel.py\n"
      "  opforge convert-batch -i kernels\n"
      "  opforge run-test --test-file test_kernel.py --operator-file kernel.py\n"
      "  opforge compare-perf --baseline baseline.txt --compare candidate.txt\n"
      "  opforge verify -i .\n"
      "  opforge status -i .\n"
      "  opforge log-check -i .\n"
      "  opforge log-check-batch -i kernels\n"
      "  opforge optimize -i kernel.py --agent codex\n"
      "  opforge diff-skills-update -i kernels --agent codex\n"
      "  opforge report-batch -i kernels\n"
      "  opforge clean -i .\n"
      "\n"
      "Environment variables:\n"
      "Batch and runtime:\n"
      "  OPFORGE_BATCH_NPU_DEVICES            Comma-separated Ascend NPU device pool for batch workspaces.\n"
      "  OPFORGE_BATCH_WORKERS_PER_NPU        Concurrent workers per NPU device in batch mode (positive int, default 1).\n"
      "  OPFORGE_CODE_AGENT_MAX_RETRIES       Retry limit for transient code-agent failures.\n"
      "  OPFORGE_BENCH_OUTPUT_DIR             Directory used to keep local benchmark profiler output.\n"
      "  OPFORGE_DEBUG                        When set to true, print NPU device diagnostics before run-test and run-bench execution.\n"
      "  TARGET_FROM_SKILL                    Injected remote target for agent child processes; remote-aware run helpers use it as a fallback when `--remote` is omitted.\n"
      "  A_VERY_LONG_WORKDIR_VARIABLE_NAME_FROM_SKILL Injected remote workspace root for agent child processes; used together with the remote target fallback.\n"
      "  OPFORGE_OPTIMIZE_DELETE_PT_FILES     Enable ordinary optimize PT cleanup; default keeps PT files and does not affect --reset-optimize.\n"
      "  OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_WINDOW Recent comparable round count for advisory local-optimum warnings in triton-npu-optimize-submit-round (default: 3).\n"
      "  OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_MAX_GEOMEAN_GAIN Maximum adjacent baseline-relative geomean gain that still counts as flat for local-optimum warnings (default: 0.02).\n"
      "  OPFORGE_COMPILER_SOURCE_CACHE_DIR    Overrides the base directory for cached compiler source checkouts. Defaults to ~/.opforge.\n"
      "  OPFORGE_OPTIMIZE_UPLOAD_URL          Base URL of the optimize upload server. /uploads is appended automatically. Required for the upload-optimize subcommand and auto-upload after optimize.\n"
      "Timeout control:\n"
      "  OPFORGE_STALL_TIMEOUT_SECONDS        Stall timeout in seconds for agent subprocesses (default: 900).\n"
      "  OPFORGE_SSH_TIMEOUT_SECONDS          Stall timeout in seconds for remote SSH operations (default: 120).\n"
      "  OPFORGE_SCP_TIMEOUT_SECONDS          Stall timeout in seconds for remote file transfers (default: 300).\n"
      "  OPFORGE_EVAL_TIMEOUT_SECONDS         Stall timeout in seconds for remote command execution (default: 900).\n"
      "  OPFORGE_TEST_TIMEOUT_SECONDS         Stall timeout in seconds for test execution (default: 900).\n"
      "  OPFORGE_BENCH_TIMEOUT_SECONDS        Stall timeout in seconds for benchmark execution (default: 900).\n"
      "  OPFORGE_PROFILE_TIMEOUT_SECONDS      Stall timeout in seconds for profile execution (default: 900).\n"
      "OpenHands backend:\n"
      "  LLM_API_KEY                          Required API key for the OpenHands backend.\n"
      "  LLM_MODEL                            Required model name for the OpenHands backend.\n"
      "  LLM_BASE_URL                         Optional OpenHands API base URL.\n";
  // The two names passed in become the target and workdir rows of the environment section, in that
  // order. The second name is far longer than the column, which exercises the one-space overflow
  // layout.
  EXPECT_EQ(format_top_level_help({"TARGET_FROM_SKILL", "A_VERY_LONG_WORKDIR_VARIABLE_NAME_FROM_SKILL"}),
            expected);
}

// Usage continuation lines are indented 28 spaces so they line up after the usage prefix and
// command: 7 for the first word plus a space, 8 for the program name plus a space, and 13 for the
// command plus a space.
TEST(CliHelp, CommandHelpWrapsLikeArgparse) {
  // Invocations that fit start their help text at column 24, as with "--baseline BASELINE" (2 +
  // 19, padded by 3). The two-alias switch is too long, so its help starts on the next line at
  // column 24. The first wrapped line ends exactly at 78 (24 + 54).
  const std::string expected =
      "usage: opforge compare-perf [-h] --baseline BASELINE --compare COMPARE\n"
      "                            [--skip-latency-errors]\n"
      "                            [--metric-source {auto,kernel,total-op,all}]\n"
      "\n"
      "Compare baseline and candidate performance reports.\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --baseline BASELINE   Baseline performance report.\n"
      "  --compare COMPARE     Candidate performance report.\n"
      "  --skip-latency-errors, --skip-error\n"
      "                        Skip latency entries that cannot be parsed and compare\n"
      "                        the valid ones.\n"
      "  --metric-source {auto,kernel,total-op,all}\n"
      "                        Latency metric to compare (default: auto).\n";
  // The second argument is the wrap width, so the expected text holds only for 78.
  EXPECT_EQ(format_command_help(CommandKind::COMPARE_PERF, 78), expected);
}

// When every invocation is short, the column shrinks to the longest one plus padding: "--port
// PORT" has 11 characters, so 2 + 11 + 2 puts both help texts at column 15.
TEST(CliHelp, NarrowHelpColumnWhenAllOptionsAreShort) {
  // The description paragraph is wrapped to the same width of 78 and set off by blank lines above
  // and below.
  const std::string expected =
      "usage: opforge run-eval-mcp-server [-h] [--port PORT]\n"
      "\n"
      "Start the shared run-eval HTTP MCP server in the foreground for standalone\n"
      "debugging. It serves any workspace a request names and does not confine tool\n"
      "paths to it; stop it with Ctrl-C.\n"
      "\n"
      "options:\n"
      "  -h, --help   show this help message and exit\n"
      "  --port PORT  Port on the loopback address; 0 picks a free port (default: 0).\n";
  EXPECT_EQ(format_command_help(CommandKind::RUN_EVAL_MCP_SERVER, 78), expected);
}

}  // namespace
}  // namespace opforge
