/*
 * Builds the task prompt handed to the agent from the request alone, one line per instruction.
 * build_prompt adds the command's intro, the primary-skill lines from the command table, the
 * operator and output paths, the requested modes and overwrite note, the remote-execution lines
 * and the command-specific rules. It ends with a closing line or, for optimize, the round prompt,
 * and joins everything with newlines. append_additional_user_instructions then adds the user's
 * --prompt text under its own heading.
 */
#include "opforge/generation/prompts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdexcept>
#include <vector>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/command_table.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/generation/input_resolution.hpp"

namespace opforge {
namespace {

// Returns nullptr for a command with no task prompt, and build_prompt turns that into a
// logic_error before building anything.
const char* intro_line(CommandKind kind) {
  switch (kind) {
    case CommandKind::GEN_EVAL:
      return "Repair the operator when needed, then generate correctness tests and a benchmark.";
    case CommandKind::CONVERT:
      return "Convert the PyTorch operator into a Triton NPU-backed PyTorch operator and validate it "
             "with the requested correctness test mode.";
    case CommandKind::GEN_TEST: return "Generate correctness tests for the operator file.";
    case CommandKind::GEN_BENCH: return "Generate a benchmark for the operator file.";
    case CommandKind::OPTIMIZE: return "Optimize the operator implementation.";
    case CommandKind::REPORT:
      return "Read the optimize workspace and generate a Chinese optimization report.";
    default: return nullptr;
  }
}

// Shared by gen-test, gen-bench and gen-eval, so all three pick the same public entrypoint.
constexpr const char* kPreferModuleClass =
    "When a `class Model` (or equivalent `torch.nn.Module`) calls a wrapper function and that wrapper "
    "launches the Triton kernel, prefer that module class as the public entrypoint rather than "
    "selecting the intermediate wrapper function.";
// gen-eval has its own wording of the seed rule, covering both harnesses.
constexpr const char* kFixSeed =
    "If the generated harness uses randomized inputs, explicitly fix the seed during case construction "
    "so repeated runs of the same harness produce identical inputs.";

// Gives an empty string when there is no path; build_prompt calls it only when an output path is
// set.
std::string shown(const std::optional<fs::path>& path) { return path ? display_path(*path) : ""; }

// Generated harness files sit next to the operator and are named after its stem.
void add_remote_lines(std::vector<std::string>& lines, const AgentRequest& request) {
  // Nothing about remote execution is said unless a remote target was requested.
  if (!request.remote) return;
  lines.push_back(fmt::format("Remote execution target: {}", *request.remote));
  if (request.remote_workdir) {
    lines.push_back(fmt::format("Remote execution root: {}", *request.remote_workdir));
  }
  const char* cases = nullptr;
  switch (request.command_kind) {
    case CommandKind::GEN_EVAL:
    case CommandKind::OPTIMIZE: cases = "generated test cases or benchmark cases"; break;
    case CommandKind::GEN_TEST:
    case CommandKind::CONVERT: cases = "generated test cases"; break;
    case CommandKind::GEN_BENCH: cases = "generated benchmark cases"; break;
    // Other commands, such as report, still get the target and root lines but no instruction to
    // pass --remote along.
    default: return;
  }
  lines.push_back(fmt::format(
      "When you execute {} in this task, include the same `--remote` setting and reuse "
      "`--remote-workdir` when provided.",
      cases));
}

void add_convert_lines(std::vector<std::string>& lines, const std::optional<TestMode>& test_mode) {
  lines.insert(lines.end(), {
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
      "This includes existing standalone or differential test cases when they already cover the "
      "operator workspace.",
      "Only generate a new test when no suitable reusable test exists or the user explicitly asks to "
      "regenerate it.",
      "Do not introduce unnecessary wrappers, compatibility branches, helper layers, or scaffolding.",
      "Keep the converted artifact as a PyTorch-facing operator backed by a real Triton Ascend NPU "
      "kernel path.",
      "A PyTorch-facing wrapper or module API may remain when that is the intended public interface.",
      "A pure PyTorch rewrite does not satisfy this convert task, even if differential validation "
      "passes.",
      "Target Ascend NPU only for this conversion flow and do not add CUDA, CPU, MPS, or generic "
      "multi-backend fallback logic unless the source file already requires shared import structure "
      "around the public API.",
      "Do not inline correctness or benchmark harness code into the converted operator file.",
  });
  // Only an explicit standalone mode gives the standalone lines. Differential or no mode falls to
  // the differential branch, which uses the original operator as the oracle.
  if (test_mode == TestMode::standalone) {
    lines.insert(lines.end(), {
        "Generate a standalone test for the converted output and execute it.",
        "Validate the converted output by executing the standalone test against the converted "
        "operator.",
    });
  } else {
    lines.insert(lines.end(), {
        "Treat the input operator file as source material and the differential correctness oracle.",
        "Generate a differential test for the converted output and execute it.",
        "Validate the converted output by comparing it against the original operator behavior.",
    });
  }
}

}  // namespace

std::string build_prompt(const AgentRequest& request,
                         const OptimizeRoundPromptBuilder& optimize_round_prompt) {
  const CommandKind kind = request.command_kind;
  const char* intro = intro_line(kind);
  // Every precondition is checked before any line is built, so a misconfigured caller fails
  // without producing a partial prompt.
  if (intro == nullptr) {
    throw std::logic_error(fmt::format("no task prompt for command {}", command_value(kind)));
  }
  // Optimize needs both the round-prompt builder and the request's optimize settings, because its
  // last line comes from that builder.
  if (kind == CommandKind::OPTIMIZE && !optimize_round_prompt) {
    throw std::logic_error("the optimize prompt needs its round-prompt builder");
  }
  if (kind == CommandKind::OPTIMIZE && !request.optimize) {
    throw std::logic_error("the optimize prompt needs the request's optimize settings");
  }

  std::vector<std::string> lines{intro};
  // A command with no primary skill in the command table gets neither skill line.
  const std::string_view skill = command_row(kind).primary_skill;
  if (!skill.empty()) {
    lines.push_back(fmt::format(
        "Use the local skill `{}` from the workspace skills directory as the primary workflow contract.",
        skill));
    lines.emplace_back(
        "Treat any helper scripts or subcommands mentioned later as implementation details inside that "
        "skill, not as a replacement for reading the skill.");
  }
  lines.push_back(fmt::format("Operator input: {}", display_path(request.input_path)));
  // gen-eval lists both harness paths, worked out by the same rule prepare_generation_targets uses
  // to clear them, e.g. /w/test_relu.py and /w/bench_relu.py for /w/relu.py.
  if (kind == CommandKind::GEN_EVAL) {
    const fs::path test_output =
        default_generated_output_path(CommandKind::GEN_TEST, request.input_path, request.test_mode);
    const fs::path bench_output =
        default_generated_output_path(CommandKind::GEN_BENCH, request.input_path, request.test_mode);
    lines.push_back(fmt::format("Requested test output: {}", display_path(test_output)));
    lines.push_back(fmt::format("Requested benchmark output: {}", display_path(bench_output)));
  }
  // gen-eval's paths are already listed above and optimize gets no output line, so only the other
  // commands name a single requested output.
  if (request.output_path && kind != CommandKind::GEN_EVAL && kind != CommandKind::OPTIMIZE) {
    lines.push_back(fmt::format("Requested output: {}", shown(request.output_path)));
  }
  // Each mode line appears only when that mode is set; convert's lines still choose differential
  // when no test mode is given.
  if (request.test_mode) {
    lines.push_back(fmt::format("Requested test mode: {}", test_mode_text(*request.test_mode)));
  }
  if (request.bench_mode) {
    lines.push_back(fmt::format("Requested bench mode: {}", bench_mode_text(*request.bench_mode)));
  }
  // gen-eval's note covers its harnesses and archived outputs, and every other command gets the
  // single-file wording.
  if (request.force_overwrite) {
    lines.emplace_back(kind == CommandKind::GEN_EVAL
                           ? "Overwrite any existing generated test, benchmark, or archived execution "
                             "output files before starting."
                           : "Overwrite the requested output file if it already exists.");
  }
  add_remote_lines(lines, request);

  switch (kind) {
    case CommandKind::GEN_TEST:
      lines.insert(lines.end(), {kPreferModuleClass, kFixSeed,
                                 "After generating the artifact, execute the generated test case. If "
                                 "execution fails, repair the generated artifact and retry automatically."});
      break;
    case CommandKind::GEN_BENCH:
      lines.insert(lines.end(), {kPreferModuleClass, kFixSeed,
                                 "After generating the artifact, execute the generated benchmark case. If "
                                 "execution fails, repair the generated artifact and retry automatically."});
      break;
    case CommandKind::GEN_EVAL:
      lines.insert(lines.end(), {
          kPreferModuleClass,
          "If either generated harness uses randomized inputs, explicitly fix the seed during case "
          "construction so repeated runs of the same harness produce identical inputs.",
          "You may edit the original operator file directly when the operator implementation is at fault.",
          "Generate both the test harness and the benchmark harness in this task.",
          "After generating them, both generated artifacts must be executed before the task finishes.",
          "If validation fails, repair the generated harness when the harness is at fault, or repair the "
          "original operator file when the operator is at fault, then retry.",
      });
      break;
    // Convert's lines depend on the test mode, while optimize and report add nothing in this
    // switch.
    case CommandKind::CONVERT: add_convert_lines(lines, request.test_mode); break;
    default: break;
  }

  // Optimize ends with the round prompt instead of the generic closing line.
  if (kind == CommandKind::OPTIMIZE) {
    lines.push_back(optimize_round_prompt(request));
  } else {
    lines.emplace_back("Complete the requested task and summarize assumptions briefly.");
  }
  // Joined with single newlines, with no trailing newline.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string append_additional_user_instructions(const std::string& prompt,
                                                const std::optional<std::string>& user_prompt) {
  // Text that is blank after trimming counts as absent and leaves the prompt unchanged. Otherwise
  // the trimmed text follows a blank line and its heading.
  const std::string_view text = user_prompt ? trim_blanks(*user_prompt) : std::string_view();
  if (text.empty()) return prompt;
  return prompt + "\n\nAdditional user instructions:\n" + std::string(text);
}

}  // namespace opforge
