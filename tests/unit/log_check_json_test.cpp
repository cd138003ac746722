/*
 * Tests the log-check results pipeline: validating the two JSON files an agent writes, recovering
 * an object from loose agent replies, rendering both files as text, and building the prompt that
 * asks for them. The validators return every error as a message in a fixed order instead of
 * stopping at the first, so each case lists the whole expected sequence. The renderers turn wrong
 * types and missing fields into defaults or text instead of failing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/results/json_repair.hpp"
#include "opforge/results/log_check_prompt.hpp"
#include "opforge/results/log_check_render.hpp"
#include "opforge/results/log_check_validation.hpp"

namespace opforge {
namespace {

using Errors = std::vector<std::string>;

TEST(LogCheckValidation, ResultFileErrorsInOrder) {
  struct Case {
    const char* json;
    Errors expected;
  };
  // Top-level errors come first in the order schema_version, overall, checks, then errors for each
  // entry, then the check of overall against entry results.
  const Case cases[] = {
      {R"([])", {"expected a JSON object"}},
      {R"({"schema_version": 1, "overall": "PASS", "checks": [{"id": "check-1", "name": "a", "result": "pass"}]})", {}},
      // Every top-level problem, and a truth value is no integer.
      {R"({"schema_version": true, "overall": "pass"})",
       {"missing or invalid schema_version (must be int)", "overall must be 'PASS' or 'FAIL'",
        "checks must be a non-empty array"}},
      {R"({"schema_version": 1.0, "overall": "FAIL", "checks": []})",
       {"missing or invalid schema_version (must be int)", "checks must be a non-empty array"}},
      // Entry errors in entry order; a non-object entry stops at its first line.
      {R"({"schema_version": 1, "overall": "FAIL", "checks": [
          7,
          {"id": 5, "result": "PASS"},
          {"id": "check-5", "name": "x", "result": "fail"},
          {"id": "check-1", "name": "x", "result": "pass"},
          {"id": "check-1", "name": null, "result": "pass"}]})",
       {"checks[0] must be an object", "checks[1].id missing or not a string", "checks[1].name missing or not a string",
        "checks[1].result must be 'pass' or 'fail'", "checks[2].id 'check-5' is not a valid check id",
        "checks[4].id 'check-1' is duplicated", "checks[4].name missing or not a string"}},
      {R"({"schema_version": 1, "overall": "PASS", "checks": [{"id": "check-2", "name": "n", "result": "fail"}]})",
       {"overall is PASS but some checks have result 'fail'"}},
      {R"({"schema_version": 1, "overall": "FAIL", "checks": [{"id": "check-2", "name": "n", "result": "pass"}]})",
       {"overall is FAIL but all checks have result 'pass'"}},
      // No valid result at all: nothing to contradict.
      {R"({"schema_version": 1, "overall": "FAIL", "checks": [{"id": "check-2", "name": "n", "result": "maybe"}]})",
       {"checks[0].result must be 'pass' or 'fail'"}},
  };
  // checks[1] gets three errors because id, name and result are all checked after a bad id;
  // upper-case PASS is not a valid entry result, check-5 is not a valid id, and a duplicate id is
  // reported on the later entry.
  for (const Case& item : cases) {
    SCOPED_TRACE(item.json);
    // Each text goes through parse_json, so every case must be valid JSON; only the schema is
    // under test.
    EXPECT_EQ(validate_log_check_json(parse_json(item.json)), item.expected);
  }
}

TEST(LogCheckValidation, PatternFileErrorsInOrder) {
  struct Case {
    const char* json;
    Errors expected;
  };
  // Error paths give the nested position, such as rounds[2].patterns[1].evidence; a non-object
  // entry yields only its own error, an integer list refuses true, and an extended entry also
  // needs from.
  const Case cases[] = {
      {R"("text")", {"expected a JSON object"}},
      {R"({"schema_version": 1, "rounds": [], "summary": {"given": [], "new": [], "extended": []}})", {}},
      {R"({"rounds": {}, "summary": []})",
       {"missing or invalid schema_version (must be int)", "rounds must be an array", "summary must be an object"}},
      {R"({"schema_version": 1, "rounds": [
          1,
          {"patterns": {}},
          {"round": "round-1", "patterns": [3, {"evidence": "guessed"}, {"name": "a", "evidence": "explicit"}]}],
        "summary": {"given": {}, "new": [0, {"rounds": [1, true]}], "extended": [{"name": "e", "rounds": "x"}]}})",
       {"rounds[0] must be an object", "rounds[1].round missing or not a string", "rounds[1].patterns must be an array",
        "rounds[2].patterns[0] must be an object", "rounds[2].patterns[1].name missing",
        "rounds[2].patterns[1].evidence must be 'explicit' or 'inferred'", "summary.given must be an array",
        "summary.new[0] must be an object", "summary.new[1].name missing", "summary.new[1].rounds must be an array of ints",
        "summary.extended[0].from missing"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.json);
    EXPECT_EQ(validate_pattern_analysis_json(parse_json(item.json)), item.expected);
  }
}

TEST(JsonRepair, RecoversTheObjectAgentsMeant) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // compact JSON, or null for no result
  };
  // Repair strips a code fence or surrounding prose, drops trailing commas and turns single quotes
  // into double ones; it gives up on blank text, a top-level array, a missing value or an unclosed
  // object.
  const Case cases[] = {
      {"fenced with a trailing comma", "Here you go:\n```json\n{\"a\": [1, 2,], \"b\": {\"c\": 1,}}\n```\nDone.",
       R"({"a":[1,2],"b":{"c":1}})"},
      {"fence without tag", "```\n  {\"a\": 1}  \n```", R"({"a":1})"},
      {"prose around the object", "The result is {\"a\": {\"b\": 1}} as requested", R"({"a":{"b":1}})"},
      // Braces inside strings count too: the object seems to end early.
      {"brace inside a string", "Result: {\"a\": \"}\"} end", nullptr},
      {"single quotes", "{'a': 'it \"is\" fine', 'b': ['x', 'y',]}", R"({"a":"it \"is\" fine","b":["x","y"]})"},
      {"blank text", " \n\t ", nullptr},
      {"top-level array", "[1, 2, 3]", nullptr},
      {"beyond repair", "{\"a\": }", nullptr},
      {"no closing brace", "{\"a\": 1", nullptr},
  };
  for (const Case& item : cases) {
    // The case name is traced instead of the text because several texts contain newlines.
    SCOPED_TRACE(item.name);
    const std::optional<Json> repaired = repair_json(item.text);
    if (item.expected == nullptr) {
      // The streamed message is only evaluated when the expectation fails, that is when a value
      // exists, so the dereference prints the unexpected result.
      EXPECT_FALSE(repaired.has_value()) << compact_json(*repaired);
    } else {
      ASSERT_TRUE(repaired.has_value());
      EXPECT_EQ(compact_json(*repaired), item.expected);
    }
  }
}

TEST(JsonRepair, LinearOnHostileFences) {
  // Many fences and braces: a quadratic search would not finish in time.
  std::string text;
  // Each repeat is 14 characters, so 200,000 repeats make a 2.8-million-character text, and no
  // repeat forms a valid object, so repair must fail.
  for (int i = 0; i < 200000; ++i) text += "```json {``` }";
  EXPECT_FALSE(repair_json(text).has_value());
}

TEST(LogCheckRender, ResultMarkdown) {
  const Json data = parse_json(R"({"overall": "FAIL", "failed_checks": "check-2: novelty", "overview_detail": "Mostly fine.",
    "checks": [{"id": "check-1", "name": "distinct", "result": "pass", "detail": null},
               {"id": "check-2", "name": "novelty", "result": "fail", "detail": "Only known patterns."},
               "not an object",
               {"id": "check-3", "name": "autotune"}]})");
  // Results are upper-cased, a non-object entry is skipped, a null detail prints "detail: " with a
  // trailing space while a missing one prints "detail:", and an entry without result shows FAIL.
  EXPECT_EQ(render_log_check_markdown(data),
            "summary:\noverall: FAIL\nfailed_checks: check-2: novelty\noverview_detail: Mostly fine.\n\n"
            "check-1: distinct\nresult: PASS\ndetail: \n\n"
            "check-2: novelty\nresult: FAIL\ndetail: Only known patterns.\n\n"
            "check-3: autotune\nresult: FAIL\ndetail:\n");
  // PASS always lists no failures; a missing overall counts as FAIL; wrong
  // types render as text rather than stopping the rendering.
  EXPECT_EQ(render_log_check_markdown(parse_json(R"({"overall": "PASS", "failed_checks": "x", "checks": 3})")),
            "summary:\noverall: PASS\nfailed_checks: none\noverview_detail:\n");
  // An empty failed_checks becomes none, and a number in overview_detail prints as its digits.
  EXPECT_EQ(render_log_check_markdown(parse_json(R"({"failed_checks": "", "overview_detail": 5})")),
            "summary:\noverall: FAIL\nfailed_checks: none\noverview_detail: 5\n");
}

TEST(LogCheckRender, PatternMarkdown) {
  const Json data = parse_json(R"({"rounds": [
      {"round": "round-1", "patterns": [{"name": "tiling", "evidence": "explicit", "source": "attempts.md"},
                                        {"name": "fusion", "evidence": "inferred", "source": ""}]},
      {"patterns": []}],
    "summary": {"given": [{"name": "tiling", "rounds": [1, 2], "evidence": "explicit"},
                          {"name": "fusion", "rounds": [1], "evidence": "inferred"}],
                "new": [{"name": "dispatch", "rounds": [3]}], "extended": "wrong"}})");
  // Round numbers print as round-N, a nameless round shows as unknown with a placeholder line, an
  // empty source is left out, and a summary section that is not an array prints none.
  EXPECT_EQ(render_pattern_analysis_markdown(data),
            "# Pattern Analysis\n\n## Per-Round Breakdown\n\n"
            "### round-1\n\n- **tiling** (evidence: explicit)\n  Source: attempts.md\n- **fusion** (evidence: inferred)\n\n"
            "### unknown\n\n- No patterns detected\n\n"
            "## Summary\n\n"
            "### Given Patterns (matched staged references)\n\n"
            "- **tiling**: rounds [round-1, round-2], evidence: explicit\n- **fusion**: rounds [round-1], evidence: inferred\n\n"
            "### New Strategies (not matching any staged reference)\n\n- **dispatch**: rounds [round-3]\n\n"
            "### Extended Patterns (incremental enhancement of known patterns)\n\n- none\n\n"
            "### Evidence Distribution\n\n- explicit: 1\n- inferred: 1\n");
}

TEST(LogCheckPrompt, FixedTextWithBothExamplesLineByLine) {
  const std::string prompt = build_log_check_prompt("/work/ops/relu", log_check_patterns_dir("claude"), "audit.json",
                                                    "patterns.json");
  std::vector<std::string> lines;
  // Splits on each newline and keeps the piece after the last one, so the count is the number of
  // line breaks plus one.
  for (std::size_t at = 0;;) {
    const std::size_t end = prompt.find('\n', at);
    lines.push_back(prompt.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // 149 lines, two of them replaced by the 20- and 26-line examples.
  ASSERT_EQ(lines.size(), 193u);
  // Lines are checked at fixed indexes, so adding or removing a line in the prompt shifts every
  // later check.
  EXPECT_EQ(lines[0], "Please examine your current working directory (this is the operator workspace):");
  EXPECT_EQ(lines[2], "  /work/ops/relu");
  // The patterns folder appears as log_check_patterns_dir returns it for the given name, indented
  // on its own line.
  EXPECT_EQ(lines[14], "  .claude/skills/triton-npu-optimize-knowledge/references/patterns");
  EXPECT_EQ(lines[103], "1. audit.json — check results for check-1 through check-9.");
  EXPECT_EQ(lines[105], "{");
  EXPECT_EQ(lines[115], "      \"detail\": \"Each round used a different strategy: round-1 applied tiling, ...\"");
  EXPECT_EQ(lines[124], "}");
  EXPECT_EQ(lines[126], "   Rules:");
  EXPECT_EQ(lines[141], "2. patterns.json — pattern usage analysis (check-10 only).");
  EXPECT_EQ(lines[159], "      { \"name\": \"tiling\", \"rounds\": [1, 2], \"evidence\": \"explicit\" }");
  EXPECT_EQ(lines[181], "CRITICAL — JSON formatting requirements:");
  EXPECT_EQ(lines[182], "- Write valid JSON. Escape double quotes inside strings as \\\", escape newlines as \\n,");
  EXPECT_EQ(lines[192], "Write the pattern analysis directly to: patterns.json");
}

}  // namespace
}  // namespace opforge
