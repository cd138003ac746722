/*
 * Tests for the tool trace summary. write_tool_trace_summary reads a JSONL trace, builds the
 * summary and writes it beside the trace, returning warnings instead of failing. Two tests compare
 * the exact pretty-printed file for a small trace and an empty one, and others check the warnings
 * for unparsable lines and for file-system errors. The rest go through summarize, which skips the
 * file and feeds parsed events straight to build_tool_trace_summary. Together they pin down
 * capability and source choice, evidence gaps, time per category, duration clamping,
 * slow-operation ranking and coverage rounding.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "opforge/core/paths.hpp"
#include "opforge/trace/trace_summary.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The four gap messages in the order the summary lists them, compared as exact strings.
const char* const kGapInvocation =
    "No agent invocation event was available; agent runtime attribution may be missing.";
const char* const kGapPreTool =
    "No pre-tool events were available; command, file, and edit attribution is limited.";
const char* const kGapCompletion =
    "No tool completion events were available; per-tool duration and return-code evidence is incomplete.";
const char* const kGapEdit = "No edit events were available; edit attribution is incomplete.";

std::vector<Json> parse_events(const std::vector<std::string>& lines) {
  std::vector<Json> events;
  for (const auto& line : lines) events.push_back(Json::parse(line));
  return events;
}

// A fixed trace path, command kind gen-test and no show-output path, so single fields can be
// checked without touching the disk.
Json summarize(const std::vector<std::string>& lines) {
  return build_tool_trace_summary(parse_events(lines), "/w/opforge-logs/r/tool-traces.jsonl", "gen-test",
                                  std::nullopt);
}

// The blank line and the JSON array line are skipped without a warning. total therefore counts
// only the six objects, the diagnostic among them even though it has no count of its own.
TEST(TraceSummary, ExactSummaryOfASmallTrace) {
  TempDir dir;
  const fs::path run = dir / "opforge-logs" / "generate-20260314-091502-000123";
  const fs::path trace = run / "tool-traces.jsonl";
  write_file(trace,
             R"({"schema_version":1,"type":"diagnostic","phase":"instant","code":"codex_native_json_active","source":"codex_native_json","confidence":"high"})"
             "\n\n"
             R"({"type":"tool_call","phase":"end","tool":"exec","tool_use_id":"item_2","duration_ms":1200,"duration_source":"runner_clock","status":"ok","return_code":0,"summary":"cat rélu.py","source":"codex_native_json"})"
             "\n[1, 2]\n"
             R"({"type":"command","phase":"end","tool_use_id":"item_2","command":"cat rélu.py","command_kind":"local_command","duration_ms":1200,"duration_source":"runner_clock","return_code":0,"status":"ok","source":"codex_native_json"})"
             "\n"
             R"({"type":"file_access","phase":"end","path":"rélu.py","duration_ms":300,"duration_source":"codex_native_json","source":"codex_native_json"})"
             "\n"
             R"({"type":"edit","phase":"end","path":"test_relu.py","duration_ms":0,"duration_source":"runner_clock","status":"ok","source":"codex_native_json"})"
             "\n"
             R"({"type":"agent_invocation","phase":"end","duration_ms":5000.9,"status":"ok","summary":"codex exec <prompt>","return_code":0,"command_kind":"gen-test","source":"runner"})"
             "\n");
  // An empty warning list means the summary was written. The show_output entry under paths appears
  // only because a path is passed here.
  EXPECT_TRUE(write_tool_trace_summary(trace, "gen-test", run / "show-output.log").empty());
  // Paths in the summary go through display_path, so the expected text is built from the same
  // call.
  const std::string r = display_path(run);
  // The 5000.9 ms invocation counts as 5000, cut down rather than rounded. Coverage is 4 of 6
  // events, 66.7, because the diagnostic and the zero-duration edit have no duration. runner_clock
  // covers tool_call and command, codex_native_json covers the file access, and the invocation has
  // no duration_source, so it counts as unknown. The edit's zero keeps it out of both the
  // categories and the slow operations.
  const std::string expected = fmt::format(R"({{
  "run_id": "generate-20260314-091502-000123",
  "command_kind": "gen-test",
  "tool_trace_enabled": true,
  "tool_trace_capability": "tool_completion_events",
  "tool_trace_source": "codex_native_json",
  "capabilities": {{
    "agent_invocation": true,
    "pre_tool_events": true,
    "tool_completion_events": true,
    "command_events": true,
    "file_access_events": true,
    "edit_events": true
  }},
  "paths": {{
    "trace": "{0}/tool-traces.jsonl",
    "summary": "{0}/summary.json",
    "show_output": "{0}/show-output.log"
  }},
  "event_counts": {{
    "total": 6,
    "agent_invocation": 1,
    "tool_call": 1,
    "file_access": 1,
    "command": 1,
    "edit": 1
  }},
  "time_ms_by_category": {{
    "gen-test": 5000,
    "tool_call": 1200,
    "local_command": 1200,
    "file_access": 300
  }},
  "top_slow_operations": [
    {{
      "type": "agent_invocation",
      "tool": "",
      "command_kind": "gen-test",
      "summary": "codex exec <prompt>",
      "duration_ms": 5000,
      "status": "ok",
      "return_code": 0
    }},
    {{
      "type": "tool_call",
      "tool": "exec",
      "command_kind": "",
      "summary": "cat rélu.py",
      "duration_ms": 1200,
      "status": "ok",
      "return_code": 0
    }},
    {{
      "type": "command",
      "tool": "",
      "command_kind": "local_command",
      "summary": "cat rélu.py",
      "duration_ms": 1200,
      "status": "ok",
      "return_code": 0
    }},
    {{
      "type": "file_access",
      "tool": "",
      "command_kind": "",
      "summary": "",
      "duration_ms": 300,
      "status": "",
      "return_code": null
    }}
  ],
  "duration_quality": {{
    "events_with_duration": 4,
    "events_without_duration": 2,
    "duration_sources": {{
      "runner_clock": 2,
      "codex_native_json": 1,
      "unknown": 1
    }},
    "duration_coverage_pct": 66.7
  }},
  "evidence_gaps": []
}}
)",
                                           r);
  EXPECT_EQ(read_file(run / "summary.json"), expected);
}

// A missing trace file is created empty. With no events the summary reports tracing disabled,
// empty maps, 0.0 coverage and all four gaps, and it leaves out show_output because no path is
// given.
TEST(TraceSummary, MissingTraceIsCreatedAndReportedDisabled) {
  TempDir dir;
  const fs::path trace = dir / "opforge-logs" / "run-1" / "trace-baseline.jsonl";
  EXPECT_TRUE(write_tool_trace_summary(trace, "optimize", std::nullopt).empty());
  EXPECT_TRUE(fs::exists(trace));
  EXPECT_EQ(fs::file_size(trace), 0U);
  const std::string r = display_path(trace.parent_path());
  EXPECT_EQ(read_file(r + "/trace-baseline.summary.json"), fmt::format(R"({{
  "run_id": "run-1",
  "command_kind": "optimize",
  "tool_trace_enabled": false,
  "tool_trace_capability": "disabled",
  "tool_trace_source": "unknown",
  "capabilities": {{
    "agent_invocation": false,
    "pre_tool_events": false,
    "tool_completion_events": false,
    "command_events": false,
    "file_access_events": false,
    "edit_events": false
  }},
  "paths": {{
    "trace": "{0}/trace-baseline.jsonl",
    "summary": "{0}/trace-baseline.summary.json"
  }},
  "event_counts": {{
    "total": 0,
    "agent_invocation": 0,
    "tool_call": 0,
    "file_access": 0,
    "command": 0,
    "edit": 0
  }},
  "time_ms_by_category": {{}},
  "top_slow_operations": [],
  "duration_quality": {{
    "events_with_duration": 0,
    "events_without_duration": 0,
    "duration_sources": {{}},
    "duration_coverage_pct": 0.0
  }},
  "evidence_gaps": [
    "{1}",
    "{2}",
    "{3}",
    "{4}"
  ]
}}
)",
                                                                       r, kGapInvocation, kGapPreTool,
                                                                       kGapCompletion, kGapEdit));
}

TEST(TraceSummary, InvalidLineGivesWarningAndNoSummary) {
  TempDir dir;
  const fs::path trace = dir / "run" / "tool-traces.jsonl";
  write_file(trace, "{\"type\":\"edit\"}\n\n{\"type\": \"comm\n{\"type\":\"edit\"}\n");
  const auto warnings = write_tool_trace_summary(trace, "gen-test", std::nullopt);
  ASSERT_EQ(warnings.size(), 1U);
  const std::string prefix =
      fmt::format("Failed to parse tool trace at {}: invalid JSON on line 3: ", display_path(trace));
  EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
  // The parser's own message follows the prefix; only that it is there is checked.
  EXPECT_GT(warnings[0].size(), prefix.size());
  // A parse failure writes no summary at all.
  EXPECT_FALSE(fs::exists(dir / "run" / "summary.json"));
  // read_trace_events itself throws TraceParseError on the same file.
  EXPECT_THROW(read_trace_events(trace), TraceParseError);
}

// Lines the reader cannot hold are parse problems of their line, never a
// failure to write the summary.
TEST(TraceSummary, UnreadableValuesAreParseWarnings) {
  // 60000 brackets each way nest far deeper than the 256-level limit named in the expected
  // message.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {R"({"type":"command","duration_ms":1e999})", "number overflow parsing '1e999'"},
      {R"({"type":"command","duration_ms":5,"return_code":)" + deep + "}", "nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path trace = dir / "run" / "tool-traces.jsonl";
    write_file(trace, "{\"type\":\"edit\"}\n" + c.line + "\n");
    const auto warnings = write_tool_trace_summary(trace, "gen-test", std::nullopt);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0], fmt::format("Failed to parse tool trace at {}: invalid JSON on line 2: {}",
                                       display_path(trace), c.error));
  }
}

// The run directory would sit under a regular file, so creating it fails. The warning names that
// run directory, not the trace file.
TEST(TraceSummary, FileSystemFailureGivesWarning) {
  TempDir dir;
  write_file(dir / "blocker", "not a directory");
  const fs::path trace = dir / "blocker" / "run" / "tool-traces.jsonl";
  const auto warnings = write_tool_trace_summary(trace, "gen-test", std::nullopt);
  ASSERT_EQ(warnings.size(), 1U);
  const std::string prefix = fmt::format("Failed to write tool trace summary under {}: ",
                                         display_path(dir / "blocker" / "run"));
  EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
}

TEST(TraceSummary, CapabilitiesSourceAndGaps) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* capability;
    const char* source;
    bool pre_tool;
    std::vector<std::string> gaps;
  };
  const std::string runner =
      R"({"type":"agent_invocation","phase":"end","source":"runner","command_kind":"gen-test","duration_ms":10})";
  // From these cases: start or command events give pre-tool, an end phase or a non-null return
  // code gives completion, and only an invocation gives agent_invocation_only. show_output_parser
  // outranks runner and codex_hook, and claude_native_json has no rank. Each gap disappears once
  // its kind of event is present.
  const Case cases[] = {
      {"runner event only", {runner}, "agent_invocation_only", "runner", false,
       {kGapPreTool, kGapCompletion, kGapEdit}},
      {"tool_call end events only",
       {R"({"type":"tool_call","phase":"end","source":"codex_posttooluse"})",
        R"({"type":"tool_call","phase":"end","source":"codex_posttooluse"})"},
       "tool_completion_events", "codex_posttooluse", false, {kGapInvocation, kGapPreTool, kGapEdit}},
      {"tool_call start events only", {R"({"type":"tool_call","phase":"start","source":"codex_hook"})"},
       "pre_tool_events", "codex_hook", true, {kGapInvocation, kGapCompletion, kGapEdit}},
      {"a command event counts as pre-tool and, with a return code, as completion",
       {R"({"type":"command","phase":"instant","return_code":1,"source":"opencode_hook"})", runner},
       "tool_completion_events", "opencode_hook", true, {kGapEdit}},
      {"a null return code is no completion",
       {R"({"type":"tool_call","phase":"instant","return_code":null})",
        R"({"type":"edit","phase":"end","source":"hook_clock_join"})"},
       "pre_tool_events", "hook_clock_join", true, {kGapInvocation, kGapCompletion}},
      {"claude parser and runner", {R"({"type":"tool_call","phase":"end","source":"claude_native_json"})", runner},
       "tool_completion_events", "runner", false, {kGapPreTool, kGapEdit}},
      {"claude parser alone has no ranked source",
       {R"({"type":"tool_call","phase":"end","source":"claude_native_json"})"}, "tool_completion_events",
       "unknown", false, {kGapInvocation, kGapPreTool, kGapEdit}},
      {"priority, not file order",
       {runner, R"({"type":"diagnostic","source":"codex_hook"})",
        R"({"type":"diagnostic","source":"show_output_parser"})"},
       "agent_invocation_only", "show_output_parser", false, {kGapPreTool, kGapCompletion, kGapEdit}},
      {"events of unknown kinds only", {R"({"foo":1})"}, "disabled", "unknown", false,
       {kGapInvocation, kGapPreTool, kGapCompletion, kGapEdit}},
  };
  for (const Case& c : cases) {
    const Json summary = summarize(c.lines);
    // Enabled whenever any event was given, even one of no known kind, which still reports
    // capability disabled.
    EXPECT_EQ(summary["tool_trace_enabled"], true) << c.name;
    EXPECT_EQ(summary["tool_trace_capability"], c.capability) << c.name;
    EXPECT_EQ(summary["tool_trace_source"], c.source) << c.name;
    EXPECT_EQ(summary["capabilities"]["pre_tool_events"], c.pre_tool) << c.name;
    EXPECT_EQ(summary["evidence_gaps"], Json(c.gaps)) << c.name;
  }
}

// tool_call sums 300 + 250 = 550, since 250.9 counts as 250. An empty command_kind falls back to
// the type command, and the event with no type goes under unknown. Durations of 0, -5 and the
// string "700" leave their events without a duration.
TEST(TraceSummary, TimeByCategory) {
  const Json summary = summarize({
      R"({"type":"tool_call","duration_ms":300})",
      R"({"type":"agent_invocation","command_kind":"gen-test","duration_ms":500})",
      R"({"type":"command","command_kind":"check_round","duration_ms":300})",
      R"({"type":"tool_call","duration_ms":250.9})",
      R"({"type":"command","command_kind":"","duration_ms":100})",
      R"({"duration_ms":40})",
      R"({"type":"edit","duration_ms":0})",
      R"({"type":"edit","duration_ms":-5})",
      R"({"type":"edit","duration_ms":"700"})",
      R"({"type":"edit","duration_ms":0.5})",
  });
  // Largest first; check_round and command tie with first occurrence kept,
  // and a fraction above zero counts with its whole milliseconds (none).
  EXPECT_EQ(dumps(summary["time_ms_by_category"]),
            R"({"tool_call": 550, "gen-test": 500, "check_round": 300, "command": 100, "unknown": 40, "edit": 0})");
  // Coverage is 7 of 10 events, 70.0.
  EXPECT_EQ(dumps(summary["duration_quality"]),
            R"({"events_with_duration": 7, "events_without_duration": 3, "duration_sources": {"unknown": 9}, )"
            R"("duration_coverage_pct": 70.0})");
}

// Durations beyond the integer range clamp to its ends, and so do sums.
TEST(TraceSummary, HugeDurationsClampAndSumsSaturate) {
  // bench: 1e300 clamps to INT64_MAX and adding 9.3e18 keeps the sum there. test: INT64_MAX plus
  // 18446744073709551615 clamped to INT64_MAX stays at the maximum. build: 1e-400 parses as zero,
  // so build holds only 1e18 and its event drops out of the five timed ones.
  const Json summary = summarize({
      R"({"type":"command","command_kind":"bench","duration_ms":1e300})",
      R"({"type":"command","command_kind":"bench","duration_ms":9.3e18})",
      R"({"type":"command","command_kind":"test","duration_ms":9223372036854775807})",
      R"({"type":"command","command_kind":"test","duration_ms":18446744073709551615})",
      R"({"type":"command","command_kind":"build","duration_ms":1e18})",
      R"({"type":"command","command_kind":"build","duration_ms":1e-400})",
  });
  EXPECT_EQ(dumps(summary["time_ms_by_category"]),
            R"({"bench": 9223372036854775807, "test": 9223372036854775807, "build": 1000000000000000000})");
  ASSERT_EQ(summary["top_slow_operations"].size(), 5U);
  EXPECT_EQ(summary["top_slow_operations"][0]["duration_ms"], INT64_MAX);
  EXPECT_EQ(summary["duration_quality"]["events_with_duration"], 5);
}

// (i % 6 + 1) * 10 gives op5 and op11 60 ms and op6 and op12 10 ms, so the two 10 ms operations
// fall outside the top ten.
TEST(TraceSummary, TopSlowOperations) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back(fmt::format(R"({{"type":"tool_call","summary":"op{}","duration_ms":{}}})", i, (i % 6 + 1) * 10));
  }
  const Json top = summarize(twelve)["top_slow_operations"];
  ASSERT_EQ(top.size(), 10U);
  std::vector<std::string> order;
  for (const Json& entry : top) order.push_back(entry["summary"].get<std::string>());
  // Durations 60, 60, 50, 50, ... longest first, equal ones in file order.
  EXPECT_EQ(order, (std::vector<std::string>{"op5", "op11", "op4", "op10", "op3", "op9", "op2", "op8",
                                             "op1", "op7"}));

  // The zero-duration event b is left out, so three entries come back, largest first: a, d, c.
  const Json few = summarize({R"({"type":"a","duration_ms":3})", R"({"type":"b","duration_ms":0})",
                              R"({"type":"c","duration_ms":1})", R"({"type":"d","duration_ms":2})"})
                       ["top_slow_operations"];
  ASSERT_EQ(few.size(), 3U);
  EXPECT_EQ(few[0]["type"], "a");
  EXPECT_EQ(few[2]["type"], "c");
}

TEST(TraceSummary, CoverageIsRoundedLikePython) {
  struct Case {
    int with;
    int total;
    const char* text;
  };
  // round(1/16*100, 1) is 6.2 in Python: the tie goes to the even digit.
  const Case cases[] = {{2, 3, "66.7"}, {1, 1, "100.0"}, {1, 6, "16.7"}, {1, 16, "6.2"}, {0, 2, "0.0"}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The first `with` lines get 5 ms and the rest 0, which counts as no duration, so coverage is
    // with over total: 2/3 gives 66.7.
    for (int i = 0; i < c.total; ++i) lines.push_back(fmt::format(R"({{"duration_ms":{}}})", i < c.with ? 5 : 0));
    // The dump always keeps a decimal place, as 100.0 and 0.0 show.
    EXPECT_EQ(dumps(summarize(lines)["duration_quality"]["duration_coverage_pct"]), c.text)
        << c.with << "/" << c.total;
  }
}

}  // namespace
}  // namespace opforge
