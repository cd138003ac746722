/*
 * Checks the exact text build_prompt produces for each command kind. Expected prompts are built
 * from shared constants and the helpers skill_line and convert_prompt, then joined the way
 * build_prompt joins lines, and the table cases run through one test with SCOPED_TRACE naming
 * each. Optimize is tested apart: an injected round builder stands in for the round part and
 * captures the request it receives. Further tests cover the OptimizeRequestSettings fallbacks, the
 * std::logic_error thrown for commands without a prompt, and the trimming of appended user
 * instructions.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "opforge/generation/prompts.hpp"

namespace opforge {
namespace {

// Second line of every skill-based prompt, right after skill_line; the report prompt has neither
// line.
constexpr const char* kSkillLine2 =
    "Treat any helper scripts or subcommands mentioned later as implementation details inside that "
    "skill, not as a replacement for reading the skill.";
// Expected in the gen-test, gen-bench and gen-eval prompts, after the remote lines; the convert
// and optimize prompts don't contain it.
constexpr const char* kModuleLine =
    "When a `class Model` (or equivalent `torch.nn.Module`) calls a wrapper function and that wrapper "
    "launches the Triton kernel, prefer that module class as the public entrypoint rather than "
    "selecting the intermediate wrapper function.";
// Single-harness seed line for gen-test and gen-bench; gen-eval expects an "either generated
// harness" wording in its place.
constexpr const char* kSeedLine =
    "If the generated harness uses randomized inputs, explicitly fix the seed during case construction "
    "so repeated runs of the same harness produce identical inputs.";
// Last line of every expected prompt except optimize, whose last line is the round builder's text.
constexpr const char* kClosing = "Complete the requested task and summarize assumptions briefly.";

// Only the skill name varies, set in backticks.
std::string skill_line(const std::string& skill) {
  return "Use the local skill `" + skill +
         "` from the workspace skills directory as the primary workflow contract.";
}

// The separator depends on whether the text so far is empty, so {"a", "b"} gives "a\nb" with no
// trailing newline.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Block shared by every convert prompt, placed after the per-case head lines and before the
// mode-specific tail.
const std::vector<std::string> kConvertCommon = {
    "Read the original input operator file, but treat it as immutable source material and a "
    "correctness oracle only.",
    "Do not modify the original input operator file.",
    "Write the converted operator to the requested output path and keep the original input file "
    "unchanged.",
    "Preserve the trailing input-helper block from the input file in the converted output so later "
    "harnesses can reuse it.",
    "When generating or validating harnesses, you may add broader coverage and do not need to limit "
    "yourself to only the preserved trailing helpers.",
    "If a suitable test already exists in the workspace, reuse it instead of creating a new one.",
    "This includes existing standalone or differential test cases when they already cover the operator "
    "workspace.",
    "Only generate a new test when no suitable reusable test exists or the user explicitly asks to "
    "regenerate it.",
    "Do not introduce unnecessary wrappers, compatibility branches, helper layers, or scaffolding.",
    "Keep the converted artifact as a PyTorch-facing operator backed by a real Triton Ascend NPU kernel "
    "path.",
    "A PyTorch-facing wrapper or module API may remain when that is the intended public interface.",
    "A pure PyTorch rewrite does not satisfy this convert task, even if differential validation passes.",
    "Target Ascend NPU only for this conversion flow and do not add CUDA, CPU, MPS, or generic "
    "multi-backend fallback logic unless the source file already requires shared import structure "
    "around the public API.",
    "Do not inline correctness or benchmark harness code into the converted operator file.",
};

// Line order is fixed: task line, skill line, kSkillLine2, head (input, output, mode and remote
// lines), the common block, the tail, then kClosing.
std::vector<std::string> convert_prompt(const std::vector<std::string>& head,
                                        const std::vector<std::string>& tail) {
  std::vector<std::string> lines = {
      "Convert the PyTorch operator into a Triton NPU-backed PyTorch operator and validate it with the "
      "requested correctness test mode.",
      skill_line("triton-npu-convert-pytorch-operator"), kSkillLine2};
  lines.insert(lines.end(), head.begin(), head.end());
  lines.insert(lines.end(), kConvertCommon.begin(), kConvertCommon.end());
  lines.insert(lines.end(), tail.begin(), tail.end());
  lines.emplace_back(kClosing);
  return lines;
}

// name feeds SCOPED_TRACE so a failing comparison names its case.
struct PromptCase {
  const char* name;
  AgentRequest request;
  std::vector<std::string> expected;
};

// Optional fields default to empty so each case passes only what it uses; force_overwrite, remote
// and remote_workdir are set afterwards on the returned copy.
AgentRequest request_for(CommandKind kind, const char* input, std::optional<fs::path> output,
                         std::optional<TestMode> test_mode = {},
                         std::optional<BenchMode> bench_mode = {}) {
  AgentRequest request;
  request.command_kind = kind;
  request.input_path = input;
  request.output_path = std::move(output);
  request.test_mode = std::move(test_mode);
  request.bench_mode = std::move(bench_mode);
  return request;
}

// Together the cases pin the order build_prompt emits: headline, skill lines, input, output(s),
// test mode, bench mode, overwrite, remote target, remote root, remote instruction, then the
// command-specific lines and kClosing.
std::vector<PromptCase> prompt_cases() {
  std::vector<PromptCase> cases;
  // No force flag and no remote, so neither the overwrite line nor any remote line appears.
  cases.push_back({"gen_test_standalone",
                   request_for(CommandKind::GEN_TEST, "/ws/relu.py", fs::path("/ws/test_relu.py"),
                               TestMode::standalone),
                   {"Generate correctness tests for the operator file.", skill_line("triton-npu-gen-test"),
                    kSkillLine2, "Operator input: /ws/relu.py", "Requested output: /ws/test_relu.py",
                    "Requested test mode: standalone", kModuleLine, kSeedLine,
                    "After generating the artifact, execute the generated test case. If execution fails, "
                    "repair the generated artifact and retry automatically.",
                    kClosing}});

  // force_overwrite adds the overwrite line after the mode; remote adds the target line and,
  // because a remote is set, remote_workdir adds the root line before the shared --remote
  // instruction.
  AgentRequest differential_remote = request_for(CommandKind::GEN_TEST, "ops/relu.py",
                                                 fs::path("ops/differential_test_relu.py"),
                                                 TestMode::differential);
  differential_remote.force_overwrite = true;
  differential_remote.remote = "npu-host";
  differential_remote.remote_workdir = "/scratch/run";
  cases.push_back({"gen_test_differential_remote_force", differential_remote,
                   {"Generate correctness tests for the operator file.", skill_line("triton-npu-gen-test"),
                    kSkillLine2, "Operator input: ops/relu.py",
                    "Requested output: ops/differential_test_relu.py", "Requested test mode: differential",
                    "Overwrite the requested output file if it already exists.",
                    "Remote execution target: npu-host", "Remote execution root: /scratch/run",
                    "When you execute generated test cases in this task, include the same `--remote` "
                    "setting and reuse `--remote-workdir` when provided.",
                    kModuleLine, kSeedLine,
                    "After generating the artifact, execute the generated test case. If execution fails, "
                    "repair the generated artifact and retry automatically.",
                    kClosing}});

  // No test mode is given, so no test-mode line; a remote without a workdir gives the target line
  // but no root line.
  AgentRequest bench_remote =
      request_for(CommandKind::GEN_BENCH, "/ws/relu.py", fs::path("/ws/bench_relu.py"), {},
                  BenchMode::msprof);
  bench_remote.remote = "npu-host";
  cases.push_back({"gen_bench_remote_without_workdir", bench_remote,
                   {"Generate a benchmark for the operator file.", skill_line("triton-npu-gen-bench"),
                    kSkillLine2, "Operator input: /ws/relu.py", "Requested output: /ws/bench_relu.py",
                    "Requested bench mode: msprof", "Remote execution target: npu-host",
                    "When you execute generated benchmark cases in this task, include the same `--remote` "
                    "setting and reuse `--remote-workdir` when provided.",
                    kModuleLine, kSeedLine,
                    "After generating the artifact, execute the generated benchmark case. If execution "
                    "fails, repair the generated artifact and retry automatically.",
                    kClosing}});

  // An explicit output is not shown for gen-eval: the two derived outputs are.
  AgentRequest eval = request_for(CommandKind::GEN_EVAL, "/ws/relu.py", fs::path("/elsewhere/out.py"),
                                  TestMode::differential, BenchMode::perf_counter);
  // For gen-eval the overwrite line has its own wording covering tests, benchmarks and archived
  // outputs. The outputs are derived from the input instead: with input /ws/relu.py and
  // differential mode the test output is /ws/differential_test_relu.py, and the benchmark output
  // is /ws/bench_relu.py.
  eval.force_overwrite = true;
  eval.remote = "npu-host";
  cases.push_back({"gen_eval_derived_outputs", eval,
                   {"Repair the operator when needed, then generate correctness tests and a benchmark.",
                    skill_line("triton-npu-gen-eval-suite"), kSkillLine2, "Operator input: /ws/relu.py",
                    "Requested test output: /ws/differential_test_relu.py",
                    "Requested benchmark output: /ws/bench_relu.py", "Requested test mode: differential",
                    "Requested bench mode: perf-counter",
                    "Overwrite any existing generated test, benchmark, or archived execution output files "
                    "before starting.",
                    "Remote execution target: npu-host",
                    "When you execute generated test cases or benchmark cases in this task, include the "
                    "same `--remote` setting and reuse `--remote-workdir` when provided.",
                    kModuleLine,
                    "If either generated harness uses randomized inputs, explicitly fix the seed during "
                    "case construction so repeated runs of the same harness produce identical inputs.",
                    "You may edit the original operator file directly when the operator implementation is "
                    "at fault.",
                    "Generate both the test harness and the benchmark harness in this task.",
                    "After generating them, both generated artifacts must be executed before the task "
                    "finishes.",
                    "If validation fails, repair the generated harness when the harness is at fault, or "
                    "repair the original operator file when the operator is at fault, then retry.",
                    kClosing}});

  // Without a test mode the derived test output is the standalone one.
  cases.push_back({"gen_eval_no_test_mode",
                   request_for(CommandKind::GEN_EVAL, "relu.py", std::nullopt),
                   {"Repair the operator when needed, then generate correctness tests and a benchmark.",
                    skill_line("triton-npu-gen-eval-suite"), kSkillLine2, "Operator input: relu.py",
                    "Requested test output: test_relu.py", "Requested benchmark output: bench_relu.py",
                    kModuleLine,
                    "If either generated harness uses randomized inputs, explicitly fix the seed during "
                    "case construction so repeated runs of the same harness produce identical inputs.",
                    "You may edit the original operator file directly when the operator implementation is "
                    "at fault.",
                    "Generate both the test harness and the benchmark harness in this task.",
                    "After generating them, both generated artifacts must be executed before the task "
                    "finishes.",
                    "If validation fails, repair the generated harness when the harness is at fault, or "
                    "repair the original operator file when the operator is at fault, then retry.",
                    kClosing}});

  // The remote lines sit in the head, and the tail asks for a standalone test run against the
  // converted operator.
  AgentRequest convert_remote =
      request_for(CommandKind::CONVERT, "/ws/relu.py", fs::path("/ws/triton_relu.py"),
                  TestMode::standalone);
  convert_remote.remote = "npu-host";
  cases.push_back({"convert_standalone_remote", convert_remote,
                   convert_prompt({"Operator input: /ws/relu.py", "Requested output: /ws/triton_relu.py",
                                   "Requested test mode: standalone", "Remote execution target: npu-host",
                                   "When you execute generated test cases in this task, include the same "
                                   "`--remote` setting and reuse `--remote-workdir` when provided."},
                                  {"Generate a standalone test for the converted output and execute it.",
                                   "Validate the converted output by executing the standalone test against "
                                   "the converted operator."})});

  // Shared by the differential case and the case with no test mode, so a convert without a mode
  // expects the differential wording.
  const std::vector<std::string> differential_tail = {
      "Treat the input operator file as source material and the differential correctness oracle.",
      "Generate a differential test for the converted output and execute it.",
      "Validate the converted output by comparing it against the original operator behavior."};
  cases.push_back({"convert_differential",
                   request_for(CommandKind::CONVERT, "/ws/relu.py", fs::path("/ws/triton_relu.py"),
                               TestMode::differential),
                   convert_prompt({"Operator input: /ws/relu.py", "Requested output: /ws/triton_relu.py",
                                   "Requested test mode: differential"},
                                  differential_tail)});
  // A remote workdir without a remote target adds nothing.
  AgentRequest convert_workdir_only =
      request_for(CommandKind::CONVERT, "/ws/relu.py", fs::path("/ws/triton_relu.py"));
  convert_workdir_only.remote_workdir = "/scratch/run";
  // With no test mode, the head has no mode line, yet the differential tail still follows the
  // common block.
  cases.push_back({"convert_no_mode_workdir_without_remote", convert_workdir_only,
                   convert_prompt({"Operator input: /ws/relu.py", "Requested output: /ws/triton_relu.py"},
                                  differential_tail)});

  // Report takes a directory as input and has no skill lines: only headline, input and kClosing.
  cases.push_back({"report",
                   request_for(CommandKind::REPORT, "/ws", std::nullopt),
                   {"Read the optimize workspace and generate a Chinese optimization report.",
                    "Operator input: /ws", kClosing}});
  return cases;
}

// The whole joined string is compared, so any change in wording, line order or separators fails
// the named case.
TEST(BuildPromptTest, ExactPromptPerCommand) {
  for (const PromptCase& item : prompt_cases()) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(build_prompt(item.request), joined(item.expected));
  }
}

// The builder's returned text becomes the final line, after the remote lines, with no output line
// though output_path is set, and no kClosing. Capturing the request the builder receives checks
// the values derived before the call: target_chip reads "A5" though the request never set it, and
// resumes_existing_session and last_round fall back to continue_optimize and min_rounds.
TEST(BuildPromptTest, OptimizeEndsWithRoundPromptBuiltFromDerivedValues) {
  AgentRequest request = request_for(CommandKind::OPTIMIZE, "/ws/relu.py", fs::path("/ws/opt_relu.py"),
                                     TestMode::standalone, BenchMode::msprof);
  request.remote = "npu-host";
  request.optimize = OptimizeRequestSettings{.min_rounds = 8, .continue_optimize = true, .current_round = 3};
  AgentRequest seen;
  // The lambda copies the request it is given into seen, so the assertions below inspect what the
  // builder saw.
  const std::string prompt = build_prompt(request, [&](const AgentRequest& given) {
    seen = given;
    return std::string("ROUND LINES");
  });
  EXPECT_EQ(prompt, joined({"Optimize the operator implementation.", skill_line("triton-npu-optimize"),
                            kSkillLine2, "Operator input: /ws/relu.py", "Requested test mode: standalone",
                            "Requested bench mode: msprof", "Remote execution target: npu-host",
                            "When you execute generated test cases or benchmark cases in this task, include "
                            "the same `--remote` setting and reuse `--remote-workdir` when provided.",
                            "ROUND LINES"}));
  ASSERT_TRUE(seen.optimize);
  EXPECT_EQ(seen.input_path, "/ws/relu.py");
  EXPECT_EQ(seen.optimize->target_chip, "A5");
  EXPECT_TRUE(seen.optimize->resumes_existing_session());  // falls back to continue_optimize
  EXPECT_EQ(seen.optimize->last_round(), 8);                 // falls back to min_rounds
  EXPECT_EQ(seen.optimize->current_round, 3);
}

// An explicit resume_existing_session overrides continue_optimize, and final_round overrides
// min_rounds. last_round thus follows final_round, then min_rounds, and with both reset it gives
// 5.
TEST(OptimizeRequestSettingsTest, ExplicitValuesWinOverTheirFallbacks) {
  OptimizeRequestSettings settings{.min_rounds = 8, .continue_optimize = true};
  settings.resume_existing_session = false;
  settings.final_round = 4;
  settings.min_rounds.reset();
  settings.target_chip = "A3";
  EXPECT_FALSE(settings.resumes_existing_session());
  EXPECT_EQ(settings.last_round(), 4);
  EXPECT_EQ(settings.target_chip, "A3");
  settings.final_round.reset();
  EXPECT_EQ(settings.last_round(), 5);
}

// STATUS has no prompt at all; OPTIMIZE without its optimize settings throws std::logic_error
// whether or not a round builder is passed.
TEST(BuildPromptTest, CommandsWithoutPromptAreProgrammingErrors) {
  EXPECT_THROW(build_prompt(request_for(CommandKind::STATUS, "/ws", std::nullopt)), std::logic_error);
  EXPECT_THROW(build_prompt(request_for(CommandKind::OPTIMIZE, "/ws/relu.py", std::nullopt)),
               std::logic_error);
  // Optimize also needs its settings, builder or not.
  EXPECT_THROW(build_prompt(request_for(CommandKind::OPTIMIZE, "/ws/relu.py", std::nullopt),
                            [](const AgentRequest&) { return std::string("ROUND LINES"); }),
               std::logic_error);
}

// Only the ends of the text are trimmed: " a\n b " keeps its inner "\n b". Non-blank text follows
// a blank line and the header; blank or absent text returns the prompt unchanged.
TEST(AppendAdditionalUserInstructionsTest, TrimsTextAndIgnoresBlankText) {
  EXPECT_EQ(append_additional_user_instructions("P\nQ", "  keep it small \n"),
            "P\nQ\n\nAdditional user instructions:\nkeep it small");
  EXPECT_EQ(append_additional_user_instructions("P", " a\n b "), "P\n\nAdditional user instructions:\na\n b");
  EXPECT_EQ(append_additional_user_instructions("P", " \t\n "), "P");
  EXPECT_EQ(append_additional_user_instructions("P", std::nullopt), "P");
}

}  // namespace
}  // namespace opforge
