/*
 * Pins the text of the optimize prompts. The worker batch, baseline repair and supervisor prompts
 * are compared with stored golden files, and smaller tests check single rules of the round prompt
 * and of the baseline's user-instruction extraction. Each golden case holds a builder that runs
 * only inside its own SCOPED_TRACE, so a failing prompt is labelled with its fixture name.
 * optimize_request supplies a default optimize AgentRequest that cases copy and change field by
 * field. The builders take designated-initializer input structs, so any field left out keeps its
 * default.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "opforge/core/environment.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/generation/prompts.hpp"
#include "opforge/optimize/baseline_repair_prompt.hpp"
#include "opforge/optimize/supervisor_prompt.hpp"
#include "opforge/optimize/worker_prompt.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::source_dir;
using testing::write_file;

// The fixtures live under the source tree, not the build tree, so an update writes straight into
// the checked-in files.
fs::path golden_path(const std::string& name) { return source_dir() / "tests/fixtures/optimize-prompts" / name; }

// Compares with the stored text; OPFORGE_UPDATE_GOLDEN=1 rewrites the file
// and still fails, so a rewrite is always looked at before it is kept.
void expect_golden(const std::string& name, const std::string& text) {
  // Only the exact value "1" switches to rewriting; any other value runs the normal comparison.
  if (get_env("OPFORGE_UPDATE_GOLDEN") == "1") {
    write_file(golden_path(name), text);
    ADD_FAILURE() << "rewrote " << name << "; review it and run again";
    return;
  }
  // The message names the fixture, which the surrounding trace also shows when several cases fail.
  EXPECT_EQ(text, read_file(golden_path(name))) << "golden text " << name;
}

// The first three skill names are staged for every optimize run in these tests. cann adds the
// extension-pattern skill, whose presence in the staged list is what the round prompt uses to
// decide its CANN line.
std::vector<std::string> optimize_skills(bool cann) {
  std::vector<std::string> names = {"triton-npu-optimize", "triton-npu-optimize-knowledge",
                                    "triton-npu-run-eval"};
  if (cann) names.emplace_back("triton-npu-cann-ext-api-patterns");
  return names;
}

// The default request is a relu operator under /ws/relu with differential testing, profiler
// benchmarking and a minimum of five rounds, and no remote host. Cases copy it and change single
// fields.
AgentRequest optimize_request() {
  AgentRequest request;
  request.command_kind = CommandKind::OPTIMIZE;
  request.input_path = "/ws/relu/relu.py";
  request.output_path = fs::path("/ws/relu/opt_relu.py");
  request.test_mode = TestMode::differential;
  request.bench_mode = BenchMode::torch_npu_profiler;
  request.workdir = "/ws/relu";
  request.staged_skill_names = optimize_skills(false);
  // Assigning optimize makes the optional hold a value. Later cases rely on this when they
  // dereference request.optimize directly.
  request.optimize = OptimizeRequestSettings{.min_rounds = 5};
  return request;
}

// Pairs a fixture file name with a builder that is called only when the loop reaches that case.
struct GoldenCase {
  std::string file;
  std::function<std::string()> build;
};

TEST(OptimizePromptGoldenTest, EveryPromptMatchesItsStoredText) {
  const std::vector<GoldenCase> cases = {
      // A kernel run as the controller starts it: user text, nothing else switched on.
      {"worker-kernel.txt",
       [] {
         // The user prompt carries leading and trailing whitespace and a newline, so the fixture
         // records how that padding is handled in a batch prompt.
         return build_worker_batch_prompt({.request = optimize_request(), .first_round = 1, .last_round = 5,
                                           .user_prompt = "  Keep the public API.  \n"});
       }},
      // Everything an operator run can switch on, relaunched after a failed batch.
      {"worker-operator-all-options.txt",
       [] {
         AgentRequest request = optimize_request();
         request.remote = "npu-host";
         request.remote_workdir = "/srv/opforge";
         request.staged_skill_names = optimize_skills(true);
         // A reference into the optional, so the assignments that follow change the copy of the
         // request passed below.
         OptimizeRequestSettings& settings = *request.optimize;
         settings.min_rounds = 8;
         settings.target_chip = "A5";
         settings.optimize_target = OptimizeTarget::operator_;
         settings.compiler_source_path = "/cache/compiler-sources/AscendNPU-IR";
         settings.compiler_source_commit = "0123abcd";
         settings.enable_subagent = true;
         // Rounds 6 to 8 come with pending_issues and recovery_note, the context of an earlier
         // batch that this relaunch carries forward.
         return build_worker_batch_prompt({.request = request,
                                           .first_round = 6,
                                           .last_round = 8,
                                           .pending_issues = "opt-round-5: {\"status\": \"fail\"}",
                                           .recovery_note = "CLI recovery note:\nresume at round 7"});
       }},
      // Interactive: the worker sets up the baseline itself; A3 shows in the chip lines.
      {"worker-interactive.txt",
       [] {
         AgentRequest request = optimize_request();
         request.interact = true;
         request.optimize->target_chip = "A3";
         return build_worker_batch_prompt({.request = request, .first_round = 3, .last_round = 5});
       }},
      {"baseline-kernel-compiler-cann.txt",
       [] {
         // The baseline builder takes everything from its own input struct rather than from an
         // AgentRequest. Here both compiler fields are set, the pairing the compiler test below
         // shows to be needed, and the base prompt is padded with blank lines.
         return build_optimize_baseline_prompt({.operator_path = "/ws/relu/relu.py",
                                                .test_mode = TestMode::standalone,
                                                .bench_mode = BenchMode::msprof,
                                                .compiler_source_path = "/cache/compiler-sources/AscendNPU-IR",
                                                .compiler_source_commit = "0123abcd",
                                                .enable_cann_ext_api = true,
                                                .baseline_state = "needs-prepare",
                                                .base_prompt = "\n  Use fp16 inputs.\n\n"});
       }},
      // The user's text carries its own heading: only it and what follows count.
      {"baseline-operator-remote.txt",
       [] {
         // This case uses needs-repair with a remote host and workdir. The "ignored preface" text
         // sits before the heading inside base_prompt.
         return build_optimize_baseline_prompt(
             {.operator_path = "/ws/relu/relu.py",
              .target_chip = "A3",
              .optimize_target = OptimizeTarget::operator_,
              .baseline_state = "needs-repair",
              .base_prompt = "ignored preface\nAdditional user instructions:\nfirst\n\nsecond\n\n",
              .remote = "npu-host",
              .remote_workdir = "/srv/opforge"});
       }},
      {"supervisor-kernel.txt",
       [] {
         // follow_up_summary holds one status line per round. The operator variant below leaves it
         // out and switches the target instead.
         return build_optimize_supervisor_prompt(
             {.workspace = "/ws/relu",
              .latest_round_dir = fs::path("/ws/relu/opt-round-3"),
              .follow_up_summary = "opt-round-3: {\"status\": \"pass\"}\nopt-round-4: {\"status\": \"fail\"}"});
       }},
      {"supervisor-operator.txt",
       [] {
         return build_optimize_supervisor_prompt({.workspace = "/ws/relu",
                                                  .latest_round_dir = fs::path("/ws/relu/opt-round-3"),
                                                  .optimize_target = OptimizeTarget::operator_});
       }},
  };
  for (const GoldenCase& item : cases) {
    SCOPED_TRACE(item.file);
    expect_golden(item.file, item.build());
  }
}

// Substring check, used to test single lines without pinning a whole prompt.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Either compiler field alone leaves out every "Compiler source" line, in the round prompt and in
// the baseline prompt alike.
TEST(OptimizeRoundPromptTest, CompilerLinesNeedBothPathAndCommit) {
  OptimizeRoundPromptInput round;
  round.compiler_source_path = "/cache/AscendNPU-IR";
  EXPECT_FALSE(contains(build_optimize_round_prompt(round), "Compiler source"));
  OptimizeBaselinePromptInput baseline{.operator_path = "/ws/relu.py", .baseline_state = "needs-prepare"};
  baseline.compiler_source_path = "/cache/AscendNPU-IR";
  EXPECT_FALSE(contains(build_optimize_baseline_prompt(baseline), "Compiler source"));
  // Resetting the path and setting the commit swaps which field is present, so the commit is
  // checked on its own.
  round.compiler_source_path.reset();
  round.compiler_source_commit = "0123abcd";
  EXPECT_FALSE(contains(build_optimize_round_prompt(round), "Compiler source"));
}

TEST(OptimizeRoundPromptTest, CannLinesFollowTheStagedSkillNotTheFlag) {
  const std::string cann_line = "CANN Triton extension API pattern access is enabled for this optimize run.";
  AgentRequest request = optimize_request();
  request.optimize->enable_cann_ext_api = true;  // the staged names decide
  // The flag is true but the request still stages the non-CANN skill list, so the line is absent.
  EXPECT_FALSE(contains(build_prompt(request, optimize_round_prompt), cann_line));
  request.optimize->enable_cann_ext_api = false;
  request.staged_skill_names = optimize_skills(true);
  EXPECT_TRUE(contains(build_prompt(request, optimize_round_prompt), cann_line));
  // A reset staged list counts as no skill staged, so the line goes away again.
  request.staged_skill_names.reset();
  EXPECT_FALSE(contains(build_prompt(request, optimize_round_prompt), cann_line));
}

// For an operator target that resumes, the prompt opens with the owned-range line and names the
// operator knowledge skill. It then closes with the baseline contract followed by the two resume
// lines.
TEST(OptimizeRoundPromptTest, OperatorRoundsSixToEightEndWithContractAndResumeLines) {
  const std::string prompt = build_optimize_round_prompt({.optimize_target = OptimizeTarget::operator_,
                                                          .resume_existing_session = true,
                                                          .current_round = 6,
                                                          .final_round = 8});
  EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "This invocation owns rounds 6 through 8.");
  EXPECT_TRUE(contains(prompt, "\nUse the staged `torch-npu-optimize-knowledge` skill for Torch NPU and "
                               "operator-level pattern references.\n"));
  const std::string contract_end =
      "Set `baseline_established` to `true` only after `correctness_status` is `passed` and "
      "`benchmark_status` is `passed`.\n"
      "Continue the existing optimization session instead of restarting from scratch.\n"
      "Read `opt-note.md`, existing `opt-round-*` directories, and existing round logs before making changes.";
  // Guards the substr below: if the prompt were shorter than the tail, the subtraction would wrap
  // and substr would throw out_of_range.
  ASSERT_GE(prompt.size(), contract_end.size());
  EXPECT_EQ(prompt.substr(prompt.size() - contract_end.size()), contract_end);
  // Without resuming, the contract lines close the prompt.
  const std::string fresh = build_optimize_round_prompt({});
  EXPECT_TRUE(fresh.ends_with("`benchmark_status` is `passed`."));
}

// The batch builder ignores the request's own resume flag and current round. The owned range comes
// from first_round and last_round, and the resume lines always close the prompt.
TEST(OptimizeRoundPromptTest, WorkerBatchAlwaysResumesAndOwnsItsRange) {
  AgentRequest request = optimize_request();
  request.optimize->resume_existing_session = false;
  request.optimize->current_round = 1;
  const std::string prompt = build_worker_batch_prompt({.request = request, .first_round = 4, .last_round = 5});
  EXPECT_TRUE(contains(prompt, "\nThis invocation owns rounds 4 through 5.\n"));
  EXPECT_TRUE(prompt.ends_with("existing round logs before making changes."));
  // A blank --prompt adds nothing.
  EXPECT_EQ(build_worker_batch_prompt({.request = request, .first_round = 4, .last_round = 5, .user_prompt = " \n"}),
            prompt);
  // With a default AgentRequest and default rounds, the batch builder throws std::logic_error
  // instead of building a prompt.
  EXPECT_THROW(build_worker_batch_prompt({.request = AgentRequest{}}), std::logic_error);
}

// Absent or empty text yields no lines. Text without the heading is trimmed and kept as one
// element after a supplied heading. Text with the heading keeps only the lines after its first
// exact occurrence, with inner blanks kept and trailing blanks dropped.
TEST(BaselinePromptInstructionsTest, ExtractsFromTheHeadingOrWrapsTheWholeText) {
  struct Case {
    std::optional<std::string> base;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"  keep it small \n", {"Additional user instructions:", "keep it small"}},
      {"a\nb", {"Additional user instructions:", "a\nb"}},
      {"pre\nAdditional user instructions:\nx\n\ny\n\n\n", {"Additional user instructions:", "x", "", "y"}},
      // Only a line that is exactly the heading counts; later headings are ordinary lines.
      {"say Additional user instructions: here\nAdditional user instructions:\nAdditional user instructions:",
       {"Additional user instructions:", "Additional user instructions:"}},
      {"Additional user instructions:", {"Additional user instructions:"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.base.value_or("<absent>"));
    EXPECT_EQ(extract_user_instruction_lines(item.base), item.expected);
  }
}

// A present user text wins over the request, and a blank one gives nullopt rather than falling
// back. Without user text, the request prompt's instruction section is used, trimmed; a missing or
// blank section gives nullopt.
TEST(BaselinePromptInstructionsTest, BasePromptPrefersTheUserTextOverTheRequestPrompt) {
  const std::string request_prompt = "Optimize.\n\nAdditional user instructions:\n  from request \n";
  EXPECT_EQ(baseline_base_prompt(std::string("  mine  "), request_prompt), "mine");
  EXPECT_EQ(baseline_base_prompt(std::string(" \t"), request_prompt), std::nullopt);
  EXPECT_EQ(baseline_base_prompt(std::nullopt, request_prompt), "from request");
  EXPECT_EQ(baseline_base_prompt(std::nullopt, "Optimize."), std::nullopt);
  EXPECT_EQ(baseline_base_prompt(std::nullopt, "Optimize.\nAdditional user instructions:\n \n"), std::nullopt);
}

}  // namespace
}  // namespace opforge
