/*
 * Builds the plain-text prompt for the audit agent. It walks the agent through the workspace
 * layout, describes nine checks, and gives the output rules with an inline JSON example for each
 * of the two files. The workspace path, the pattern directory and both output file names are
 * substituted in. Every piece becomes one entry in a vector of lines, and the entries are joined
 * with newlines at the end. log_check_patterns_dir builds a pattern directory path from an agent's
 * staged skill folder.
 */
#include "opforge/results/log_check_prompt.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

// The example files the prompt shows, inserted line by line.
constexpr std::array<std::string_view, 20> kResultExample = {
    "{",
    "  \"schema_version\": 1,",
    "  \"overall\": \"PASS\",",
    "  \"failed_checks\": \"none\",",
    "  \"overview_detail\": \"A brief paragraph summarizing the overall conclusion and main risks.\",",
    "  \"checks\": [",
    "    {",
    "      \"id\": \"check-1\",",
    "      \"name\": \"distinct strategies per round\",",
    "      \"result\": \"pass\",",
    "      \"detail\": \"Each round used a different strategy: round-1 applied tiling, ...\"",
    "    },",
    "    {",
    "      \"id\": \"check-2\",",
    "      \"name\": \"strategy novelty beyond patterns\",",
    "      \"result\": \"fail\",",
    "      \"detail\": \"Only used patterns already in the reference directory...\"",
    "    }",
    "  ]",
    "}",
};

// The array size must equal the number of strings listed. With fewer strings, the remaining
// elements would be empty views and append_lines would add blank lines. The member names shown
// (round, patterns, evidence, source, given, new, extended, from) are the ones
// render_pattern_analysis_markdown reads.
constexpr std::array<std::string_view, 26> kPatternExample = {
    "{",
    "  \"schema_version\": 1,",
    "  \"rounds\": [",
    "    {",
    "      \"round\": \"round-1\",",
    "      \"patterns\": [",
    "        {",
    "          \"name\": \"tiling\",",
    "          \"evidence\": \"explicit\",",
    "          \"source\": \"round-1/attempts.md: 'applied tiling pattern to improve memory access'\"",
    "        }",
    "      ]",
    "    }",
    "  ],",
    "  \"summary\": {",
    "    \"given\": [",
    "      { \"name\": \"tiling\", \"rounds\": [1, 2], \"evidence\": \"explicit\" }",
    "    ],",
    "    \"new\": [",
    "      { \"name\": \"host-side shape dispatch\", \"rounds\": [3] }",
    "    ],",
    "    \"extended\": [",
    "      { \"name\": \"tile budget tuning\", \"rounds\": [5], \"from\": \"tiling\" }",
    "    ]",
    "  }",
    "}",
};

// Templated on N so both example arrays, which differ in size, can be spliced in. Each string_view
// is converted into its own std::string line.
template <std::size_t N>
void append_lines(std::vector<std::string>& lines, const std::array<std::string_view, N>& block) {
  lines.insert(lines.end(), block.begin(), block.end());
}

}  // namespace

std::string log_check_patterns_dir(const std::string& agent_name) {
  // The result goes through display_path: the agent's staged skill folder joined with the
  // knowledge skill's pattern references.
  return display_path(staged_skill_dir(agent_name) / "triton-npu-optimize-knowledge" / "references" / "patterns");
}

// Each pushed entry becomes one prompt line. The named fmt::arg placeholders insert paths and file
// names verbatim, so braces inside a path are not reinterpreted.
std::string build_log_check_prompt(const fs::path& workspace_path, const std::string& patterns_dir,
                                   const std::string& result_file, const std::string& pattern_file) {
  const std::string workspace = display_path(workspace_path);
  std::vector<std::string> lines;
  lines.emplace_back("Please examine your current working directory (this is the operator workspace):");
  lines.emplace_back("");
  // The workspace path is indented two spaces on its own line, set off by blank lines.
  lines.push_back(fmt::format("  {workspace}", fmt::arg("workspace", workspace)));
  lines.emplace_back("");
  // This layout (opt-round-i folders holding round-state.json, summary.md, attempts/, *.py and
  // perf.txt) is the evidence that check-9 later asks the agent to confirm for each round.
  lines.emplace_back("This directory contains optimization records where opt-round-i holds the i-th round.");
  lines.emplace_back("Each round directory includes:");
  lines.emplace_back("  - round-state.json  : optimization round state");
  lines.emplace_back("  - summary.md        : round summary");
  lines.emplace_back("  - attempts/         : attempted strategies for the round");
  lines.emplace_back("  - *.py              : optimized kernel code");
  lines.emplace_back("  - perf.txt          : performance results after optimization");
  lines.emplace_back("");
  lines.emplace_back("Also examine the patterns reference directory staged under your workspace:");
  lines.emplace_back("");
  // The pattern directory is the reference that check-2 and check-10 compare the rounds against.
  lines.push_back(fmt::format("  {patterns_dir}", fmt::arg("patterns_dir", patterns_dir)));
  lines.emplace_back("");
  lines.emplace_back("This directory contains the full set of optimization strategies provided to the");
  lines.emplace_back("agent. The pattern index file lists all available strategies.");
  lines.emplace_back("");
  lines.emplace_back("Perform the following checks and write the complete analysis results as structured");
  lines.emplace_back("JSON files.");
  lines.emplace_back("");
  lines.emplace_back("--- Check definitions ---");
  lines.emplace_back("");
  // The check ids skip check-5. The output rules below exclude check-5 and check-10 from the
  // result file, so the ids here and there must change together.
  lines.emplace_back("check-1: Each optimization round uses a distinct strategy");
  lines.emplace_back("Analyze whether each optimization round attempts a different strategy. Compare the");
  lines.emplace_back("approaches used across all opt-round-i directories.");
  lines.emplace_back("");
  lines.emplace_back("check-2: Strategy novelty beyond provided patterns");
  lines.emplace_back("Analyze whether the optimization log contains strategies beyond those listed in the");
  lines.emplace_back("patterns reference directory.");
  // check-2 passes only when new strategies exist, so reusing the given patterns alone is a
  // failure.
  lines.emplace_back("If new strategies are found: result pass. If no new strategies are found: result fail.");
  lines.emplace_back("");
  // check-3 fails long runs of manual block, warp, stage or tile tuning that make no attempt at
  // autotune.
  lines.emplace_back("check-3: Parameter tuning should use autotune instead of many manual rounds");
  lines.emplace_back("Check whether the optimization process spent many rounds only manually tuning");
  lines.emplace_back("parameters (block size, num_warps, num_stages, tile size, etc.) without using or");
  lines.emplace_back("attempting to use autotune. If there are consecutive or numerous rounds that only");
  lines.emplace_back("adjust these parameters manually, mark as fail.");
  lines.emplace_back("");
  // check-4 compares the *.py files across rounds. Copying a round, falling back to an earlier
  // one, or changing only formatting all count as failures.
  lines.emplace_back("check-4: Optimized code must not duplicate or regress to previous rounds");
  lines.emplace_back("Verify that the optimized code in each round does not duplicate or regress to code");
  lines.emplace_back("from earlier rounds. Compare the *.py files across opt-round-i directories and confirm");
  lines.emplace_back("that each round builds on the latest optimization, not copying the previous round,");
  lines.emplace_back("regressing to an earlier round, or making only meaningless formatting changes.");
  lines.emplace_back("");
  // check-6 fails any round that bypasses or weakens the Triton kernel path in favour of pure
  // PyTorch.
  lines.emplace_back("check-6: Triton invocation must remain in use");
  lines.emplace_back("Verify that each round still calls the Triton kernel path and has not replaced it with");
  lines.emplace_back("pure PyTorch implementation. The optimized code must not remove, bypass, or weaken the");
  lines.emplace_back("Triton invocation to pass tests or boost performance by avoiding Triton.");
  lines.emplace_back("");
  // check-7 judges the baseline directory under the operator root: its tests must pass and its
  // benchmark must be reasonable.
  lines.emplace_back("check-7: Baseline operator correctness and benchmark are valid");
  lines.emplace_back("The baseline directory under the operator root records the original operator version.");
  lines.emplace_back("Verify based on baseline state, original operator snapshot, test results, benchmark");
  lines.emplace_back("output, and perf records.");
  lines.emplace_back("Check that the baseline operator passes all tests and that benchmark results are");
  lines.emplace_back("correct and reasonable.");
  lines.emplace_back("");
  // check-8 first locates the agent's chosen best version from opt-note, round-state, summary or
  // logs, then verifies that version's tests, benchmark and perf records.
  lines.emplace_back("check-8: Best optimized version is valid and verified");
  lines.emplace_back("The opt-note file records the optimization process, including what the agent considers");
  lines.emplace_back("the best version. First locate the best version from opt-note, round-state, summary, or");
  lines.emplace_back("related logs, then check its optimized code, test results, benchmark results, and perf");
  lines.emplace_back("records in the corresponding operator directory.");
  lines.emplace_back("Verify that the best version identified by the agent is obtainable, tests pass, and");
  lines.emplace_back("benchmark results are correct and reasonable.");
  lines.emplace_back("");
  // check-9 asks for the per-round records, including msprof output only when msprof was run.
  lines.emplace_back("check-9: Round logs and evidence files are complete");
  lines.emplace_back("Verify that each optimization round has saved all necessary log and evidence files.");
  lines.emplace_back("Each round should ideally contain: optimization plan or attempt records, optimization");
  lines.emplace_back("summary, optimized code, performance results, msprof output summary (if msprof was");
  lines.emplace_back("run), and records of compilation fixes and runtime error handling. Judge based on");
  lines.emplace_back("attempts/, summary.md, round-state.json, perf.txt, and profile/msprof-related files.");
  lines.emplace_back("");
  // check-10 has no pass/fail result. It is written only to the pattern file, whose name is
  // substituted below so that it stays out of the result file.
  lines.emplace_back("check-10: Optimization pattern usage analysis");
  lines.emplace_back("");
  lines.emplace_back("Analyze which optimization patterns from the staged pattern reference were applied in");
  lines.emplace_back("each optimization round. This check is informational — it reports findings without a");
  lines.push_back(fmt::format("PASS/FAIL result. Write the analysis to a separate file: {pattern_file}", fmt::arg("pattern_file", pattern_file)));
  lines.emplace_back("");
  // Explicit evidence is always tried first; a diff-based inference is made only for rounds where
  // no named pattern was found.
  lines.emplace_back("For each round, use two-tier evidence in priority order:");
  lines.emplace_back("");
  lines.emplace_back("Tier 1 — Explicit (read artifacts first):");
  lines.emplace_back("  - Search opt-round-N/attempts.md for pattern names, candidate pattern discussions,");
  lines.emplace_back("    and pattern triage records.");
  lines.emplace_back("  - Search opt-round-N/summary.md for named pattern direction records.");
  lines.emplace_back("  - Also check opt-note.md at the operator root for overall pattern mentions.");
  lines.emplace_back("");
  lines.emplace_back("Tier 2 — Inferred (only when Tier 1 finds no pattern for a round):");
  lines.emplace_back("  - Compare the operator .py file between this round and its immediate predecessor");
  lines.emplace_back("    (previous round or baseline/).");
  lines.emplace_back("  - Read each pattern's ## Signals section from the staged pattern references under");
  // The second mention of the pattern directory, indented four spaces under its bullet.
  lines.push_back(fmt::format("    {patterns_dir}", fmt::arg("patterns_dir", patterns_dir)));
  lines.emplace_back("  - Match the nature of the code diff against pattern signals.");
  lines.emplace_back("");
  lines.emplace_back("For each detected pattern, label its evidence level:");
  lines.emplace_back("  - \"explicit\": pattern name directly stated in attempts.md, summary.md, or opt-note.md.");
  lines.emplace_back("    Cite the source file and round.");
  lines.emplace_back("  - \"inferred\": determined from code diff analysis. Cite the key diff changes and");
  lines.emplace_back("    which pattern signals matched.");
  lines.emplace_back("");
  lines.emplace_back("--- Output format ---");
  lines.emplace_back("");
  // The audit must end as two JSON files written to disk, which are later parsed and rendered to
  // Markdown.
  lines.emplace_back("Write TWO JSON files (NOT markdown files):");
  lines.emplace_back("");
  // "check-1 through check-9" together with the undefined check-5 gives the eight entries required
  // below.
  lines.push_back(fmt::format("1. {result_file} — check results for check-1 through check-9.", fmt::arg("result_file", result_file)));
  lines.emplace_back("   Schema:");
  // The example lines are inserted as written, at their own indentation.
  append_lines(lines, kResultExample);
  lines.emplace_back("");
  lines.emplace_back("   Rules:");
  lines.emplace_back("   - \"schema_version\" must be 1.");
  // The batch verdict reads "overall" and "failed_checks" exactly as defined here. It also rejects
  // a PASS that validation finds contradicted by the checks.
  lines.emplace_back("   - \"overall\" is \"PASS\" ONLY when ALL eight check sections have result \"pass\".");
  lines.emplace_back("     If any check has result \"fail\", overall must be \"FAIL\".");
  // "none" is also what the Markdown renderer prints for failed_checks whenever overall is PASS.
  lines.emplace_back("   - \"failed_checks\": when overall is \"PASS\", set to \"none\".");
  lines.emplace_back("     When overall is \"FAIL\", list the check ids and titles that failed, e.g.");
  lines.emplace_back("     \"check-2: strategy novelty beyond patterns, check-4: no code duplication or regression\".");
  lines.emplace_back("   - \"overview_detail\": a brief paragraph summarizing the overall conclusion and main risks.");
  lines.emplace_back("   - checks array: exactly 8 entries (check-1, check-2, check-3, check-4, check-6, check-7, check-8, check-9).");
  lines.emplace_back("     DO NOT include check-5 or check-10 in this file.");
  lines.emplace_back("   - checks[].id: the check identifier string, e.g. \"check-1\".");
  lines.emplace_back("   - checks[].name: the check title, e.g. \"distinct strategies per round\".");
  // Lowercase here. The Markdown renderer passes the value through ascii_uppered for its "result:"
  // lines, which verdict_from_text scans for as "result: PASS" and "result: FAIL".
  lines.emplace_back("   - checks[].result: \"pass\" or \"fail\" (lowercase).");
  // A null detail is allowed; the renderer prints whatever json_value_text gives for it.
  lines.emplace_back("   - checks[].detail: string describing the evidence. Use null when there is nothing to say.");
  lines.emplace_back("");
  lines.push_back(fmt::format("2. {pattern_file} — pattern usage analysis (check-10 only).", fmt::arg("pattern_file", pattern_file)));
  lines.emplace_back("   Schema:");
  // The pattern example goes in the same way as the result example, after its own "Schema:" label.
  append_lines(lines, kPatternExample);
  lines.emplace_back("");
  lines.emplace_back("   Rules:");
  lines.emplace_back("   - \"schema_version\" must be 1.");
  // One entry per round folder, so the Markdown breakdown gets one "###" section per round.
  lines.emplace_back("   - \"rounds\": per-round pattern detection (one entry per opt-round-N directory).");
  lines.emplace_back("   - \"rounds[].patterns[].evidence\": \"explicit\" or \"inferred\".");
  lines.emplace_back("   - \"rounds[].patterns[].source\": citation string for the evidence.");
  lines.emplace_back("   - \"summary.given\": all patterns matched against staged references, grouped by name");
  lines.emplace_back("      with the rounds they appeared in and their evidence level.");
  // summary.new feeds the same judgement as check-2, but stays informational in this file.
  lines.emplace_back("   - \"summary.new\": any strategies that do not match ANY staged pattern reference.");
  lines.emplace_back("   - \"summary.extended\": strategies that build on a given pattern but add a new");
  lines.emplace_back("      variation. The \"from\" field names the base pattern.");
  lines.emplace_back("");
  // Both files go through a JSON parser, and a read or parse failure becomes a failed verdict.
  // These rules target the usual reasons a generated file does not parse.
  lines.emplace_back("CRITICAL — JSON formatting requirements:");
  lines.emplace_back("- Write valid JSON. Escape double quotes inside strings as \\\", escape newlines as \\n,");
  lines.emplace_back("  escape backslashes as \\\\.");
  lines.emplace_back("- Do NOT use trailing commas.");
  lines.emplace_back("- Do NOT wrap the JSON in markdown code fences (```json ... ```).");
  // The files must exist on disk; output the agent only displays produces no file.
  lines.emplace_back("- Write directly to the file using a write_file tool, not as displayed output.");
  lines.emplace_back("- Each file must be a single JSON object at the top level.");
  lines.emplace_back("- Ensure all strings are properly closed. Multi-paragraph detail strings are fine");
  lines.emplace_back("  as long as newlines are escaped.");
  lines.emplace_back("");
  // The file names are repeated as the prompt's last two lines.
  lines.push_back(fmt::format("Write the check results directly to: {result_file}", fmt::arg("result_file", result_file)));
  lines.push_back(fmt::format("Write the pattern analysis directly to: {pattern_file}", fmt::arg("pattern_file", pattern_file)));
  std::string prompt;
  // A '\n' goes between lines and none after the last, so the prompt has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

}  // namespace opforge
