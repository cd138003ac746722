/*
 * Tests the trace analyzer. build_trace_analysis_from_text turns JSONL trace text into summary
 * JSON text. analyze_trace reads a trace file, writes that summary beside it, and returns parse
 * and write failures as warnings, though an interrupt still throws. Most tests feed lines through
 * the local analyse helper and check counts, findings, evidence gaps and duration statistics.
 * Others probe numeric edges, malformed or oversized lines, the per-event field reader, and how
 * the summary file is written, rewritten and kept.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/trace/trace_analyzer.hpp"
#include "opforge/trace/trace_analyzer_event.hpp"
#include "opforge/trace/trace_summary.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Joins the lines, each ending in a newline, and parses the result; the two paths only fill the
// summary's paths section.
Json analyse(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return parse_json(build_trace_analysis_from_text(text, "/w/opforge-logs/r/trace-run.jsonl",
                                                   "/w/opforge-logs/r/trace-run.summary.json"));
}

std::vector<std::string> ids_of(const Json& findings) {
  std::vector<std::string> ids;
  for (const auto& finding : findings) ids.push_back(finding["id"]);
  return ids;
}

// Without events, all three evidence gaps are reported and no finding; the key list checks that
// the summary keeps this order of sections.
TEST(TraceAnalyzer, EmptyTraceReportsNothingAndEveryGap) {
  const Json summary = analyse({});
  EXPECT_EQ(summary["tool_trace_enabled"], false);
  EXPECT_EQ(summary["tool_trace_capability"], "disabled");
  EXPECT_EQ(summary["tool_trace_source"], "unknown");
  EXPECT_EQ(summary["event_counts"]["total"], 0);
  EXPECT_TRUE(summary["findings"].empty());
  EXPECT_EQ(summary["evidence_gaps"].size(), 3U);
  EXPECT_EQ(summary["paths"]["summary_json"], "/w/opforge-logs/r/trace-run.summary.json");
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tool_trace_enabled", "tool_trace_capability", "tool_trace_source",
                                            "capabilities", "paths", "event_counts", "tool_call_counts",
                                            "file_access", "commands", "time_ms_by_category",
                                            "top_slow_operations", "duration_quality", "findings",
                                            "evidence_gaps"}));
}

TEST(TraceAnalyzer, RepeatedSkillScriptReads) {
  // Four reads of the same staged skill script.
  std::vector<std::string> lines(4, R"({"type":"file_access","path":".codex/skills/x/scripts/run.py"})");
  lines.push_back(R"({"type":"file_access","path":"./skills/y/scripts/a.py"})");
  lines.push_back(R"({"type":"file_access","path":"skills/y/SKILL.md"})");
  lines.push_back(R"({"type":"file_access","path":"skills/y/references/r.md"})");
  lines.push_back(R"({"type":"file_access","file_path":"claude.py"})");
  // A scripts folder under work/skills is counted neither in skill_script_reads nor in its path
  // table.
  lines.push_back(R"({"type":"file_access","path":"work/skills/z/scripts/b.py"})");
  const Json summary = analyse(lines);
  const Json& files = summary["file_access"];
  EXPECT_EQ(files["skill_script_reads"], 5);
  EXPECT_EQ(files["skill_md_reads"], 1);
  EXPECT_EQ(files["reference_reads"], 1);
  EXPECT_EQ(files["skill_script_read_paths"],
            Json::parse(R"({"./skills/y/scripts/a.py": 1, ".codex/skills/x/scripts/run.py": 4})"));
  // Only paths read more than once appear, with their total count; the finding below counts reads
  // beyond the first, 4-1 = 3.
  EXPECT_EQ(files["repeated_file_reads"], Json::parse(R"({".codex/skills/x/scripts/run.py": 4})"));
  // Every event still counts here, including the file_path one and the work/ path: nine in all.
  EXPECT_EQ(summary["event_counts"]["file_access"], 9);
  const Json& findings = summary["findings"];
  // The staged-script finding precedes the repeated-read one and carries severity fail.
  ASSERT_EQ(ids_of(findings), (std::vector<std::string>{"staged_skill_script_reads", "repeated_file_reads"}));
  EXPECT_EQ(findings[0]["severity"], "fail");
  EXPECT_EQ(findings[1]["detail"], "Detected 3 repeated reads across 1 files.");
  // File access events alone give only partial capability.
  EXPECT_EQ(summary["tool_trace_capability"], "partial");
}

TEST(TraceAnalyzer, FailedAndRepeatedCommands) {
  const Json summary = analyse({
      R"({"type":"command","command":"pytest t.py","command_kind":"correctness_test","return_code":1,"stderr_digest":"E1","duration_ms":40})",
      R"({"type":"command","command":"ls","command_kind":"local_command","return_code":"abc"})",
      R"({"type":"command","summary":"by summary","return_code":null,"error":"boom","duration_ms":5.9})",
      R"({"type":"command","command":"pytest t.py","command_kind":"correctness_test","return_code":" 2 ","duration_ms":0})",
      R"({"type":"command","command":"ok","return_code":0,"error":"ignored when the code is known"})",
  });
  const Json& commands = summary["commands"];
  // Events without command_kind count as unknown: the summary-only event and "ok".
  EXPECT_EQ(commands["by_kind"], Json::parse(R"({"correctness_test": 2, "local_command": 1, "unknown": 2})"));
  // The failures are the two pytest runs and "by summary": "abc" as a return code is no failure,
  // nor is an error when the code is 0, while a null code with an error fails and the text " 2 "
  // fails too.
  ASSERT_EQ(commands["failures"].size(), 3U);
  EXPECT_EQ(commands["failures"][0],
            Json::parse(R"({"command":"pytest t.py","command_kind":"correctness_test","return_code":1,"stderr_digest":"E1"})"));
  // The summary text stands in for the missing command, and stderr_digest defaults to empty.
  EXPECT_EQ(commands["failures"][1],
            Json::parse(R"({"command":"by summary","command_kind":"unknown","return_code":null,"stderr_digest":""})"));
  // The second pytest repeats an identical earlier failed command; the entry keeps the later
  // event's return code as written, spaces included.
  EXPECT_EQ(commands["repeated_failed_commands"],
            Json::parse(R"([{"command":"pytest t.py","count":2,"return_code":" 2 "}])"));
  EXPECT_EQ(ids_of(summary["findings"]), (std::vector<std::string>{"failed_commands", "repeated_failed_commands"}));
  EXPECT_EQ(summary["findings"][0]["detail"], "Detected 3 failed command events.");
  EXPECT_EQ(summary["findings"][1]["detail"], "1 command(s) repeated after identical earlier failure.");
  // 5.9 ms is cut to 5, and the second pytest's 0 adds nothing to the 40.
  EXPECT_EQ(summary["time_ms_by_category"],
            Json::parse(R"({"correctness_test": 40, "local_command": 0, "unknown": 5})"));
  EXPECT_EQ(summary["tool_trace_source"], "command_events");
  // ls, the second pytest (whose 0 counts as missing) and ok miss a duration.
  EXPECT_EQ(summary["duration_quality"]["events_missing_duration"], 3);
}

// The summary is written piece by piece (its failures list can be as long as
// the trace); the text must still be exactly the state-file layout.
TEST(TraceAnalyzer, SummaryTextIsTheStateFileLayout) {
  // The second trace holds escaped quotes, non-ASCII text and a newline inside a value, all of
  // which a piecewise writer must escape exactly as the state-file writer does.
  const std::vector<std::string> traces = {
      "",
      R"({"type":"command","command":"pytest \"t.py\" — ü","return_code":1,"stderr_digest":"E\n1"})" "\n"
      R"({"type":"command","command":"pytest \"t.py\" — ü","return_code":2})" "\n"
      R"({"type":"file_access","path":"a.md"})" "\n" R"({"type":"tool_call","tool":"shell","phase":"end"})" "\n",
  };
  for (const std::string& trace : traces) {
    const std::string text = build_trace_analysis_from_text(trace, "t.jsonl", "s.json");
    // Reparsing and reserializing with the state-file writer must give back the same bytes.
    EXPECT_EQ(text, dumps_state_file(parse_json(text))) << trace;
  }
}

TEST(TraceAnalyzer, FullMsprofBenchmarks) {
  const Json summary = analyse({
      R"({"type":"command","command":"msprof python bench_k.py"})",
      R"({"type":"command","command":"MSPROF --app run.py","command_kind":"Remote_Bench"})",
      R"({"type":"command","command":"msprof op run.py","command_kind":"benchmark"})",
      R"({"type":"command","command":"msprof op run.py","command_kind":"profile"})",
      R"({"type":"command","command":"msprof python bench_k.py"})",
  });
  // The capitalised MSPROF still counts and keys keep their spelling; of the two "msprof op
  // run.py" events only one counts, so command_kind takes part in the choice: four in all.
  EXPECT_EQ(summary["commands"]["full_msprof_benchmark_commands"],
            Json::parse(R"({"MSPROF --app run.py": 1, "msprof op run.py": 1, "msprof python bench_k.py": 2})"));
  EXPECT_EQ(summary["findings"].back()["id"], "full_msprof_benchmark");
  EXPECT_TRUE(summary["findings"].back()["detail"].get<std::string>().starts_with("Detected 4 full msprof"));
}

TEST(TraceAnalyzer, SourceCapabilitiesAndInvocations) {
  const Json runner = analyse({
      R"({"type":"agent_invocation","source":"runner","duration_ms":100})",
      R"({"type":"tool_call","tool":"code_agent","phase":"start","source":"codex_hook","duration_ms":7})",
  });
  // runner comes from the first event's source.
  EXPECT_EQ(runner["tool_trace_source"], "runner");
  // A tool_call for code_agent counts as an agent invocation, and its 7 ms adds to both
  // agent_invocation (100 + 7) and code_agent.
  EXPECT_EQ(runner["event_counts"]["agent_invocation"], 2);
  EXPECT_EQ(runner["time_ms_by_category"], Json::parse(R"({"agent_invocation": 107, "code_agent": 7})"));
  // Start-phase tool events give pre_tool_events even alongside an invocation.
  EXPECT_EQ(runner["tool_trace_capability"], "pre_tool_events");

  const Json starts = analyse({
      R"({"type":"tool_call","tool":"shell","phase":"start"})",
      R"({"type":"tool_call","tool":7,"phase":"start","source":""})",
  });
  EXPECT_EQ(starts["tool_trace_capability"], "pre_tool_events");
  // A non-string tool name counts as unknown.
  EXPECT_EQ(starts["tool_call_counts"], Json::parse(R"({"shell": 1, "unknown": 1})"));
  // Tool events are present, so only the invocation and completion gaps remain.
  EXPECT_EQ(starts["evidence_gaps"],
            Json::parse(R"(["No agent invocation events detected — agent lifecycle not traced.",
                            "No tool completion events detected — tool outcomes are not captured."])"));
  // An empty source string does not set the source.
  EXPECT_EQ(starts["tool_trace_source"], "unknown");

  // An invocation without a source decides the source by its type.
  EXPECT_EQ(analyse({R"({"type":"agent_invocation"})", R"({"type":"x","source":"late"})"})["tool_trace_source"],
            "agent_invocation");
  EXPECT_EQ(analyse({R"({"type":"agent_invocation"})"})["tool_trace_capability"], "agent_invocation");
  // An instant-phase tool call counts as a completion event.
  EXPECT_EQ(analyse({R"({"type":"tool_call","phase":"instant"})"})["tool_trace_capability"],
            "tool_completion_events");
}

TEST(TraceAnalyzer, SlowOperationsAndDurationQuality) {
  std::vector<std::string> lines;
  // Tools t0 to t7 take 0, 10, ..., 70 ms.
  for (int i = 0; i < 8; ++i) {
    lines.push_back(fmt::format(R"({{"type":"tool_call","tool":"t{}","duration_ms":{}}})", i, i * 10));
  }
  lines.push_back(R"({"type":"command","command":"slow","duration_ms":70,"return_code":0})");
  lines.push_back(R"({"type":"command","command_kind":"benchmark","duration_ms":5,"failure_reason":"x"})");
  lines.push_back(R"({"type":"command","summary":"zero"})");
  lines.push_back(R"({"type":"tool_call","tool":"bad","error":"e","duration_ms":3,"llm_duration_ms":9})");
  lines.push_back(R"({"type":"tool_call","tool":"llm","duration_ms":30,"llm_duration_ms":20})");
  const Json summary = analyse(lines);
  const Json& slow = summary["top_slow_operations"];
  // The ten longest are slow and t7 at 70, then t6, t5 and t4, then t3 and llm at 30, then t2, t1
  // and the 5 ms benchmark; bad at 3 ms and t0 at 0 fall off.
  ASSERT_EQ(slow.size(), 10U);
  // 70 ties with t7: the command comes first; 30 ties with t3: t3 was earlier among tools.
  EXPECT_EQ(slow[0], Json::parse(R"({"type":"command","name":"slow","duration_ms":70,"status":"ok"})"));
  EXPECT_EQ(slow[1]["name"], "t7");
  EXPECT_EQ(slow[5]["name"], "t3");
  EXPECT_EQ(slow[6]["name"], "llm");
  // A command without command text is named by its kind, and failure_reason marks it failed.
  EXPECT_EQ(slow[9], Json::parse(R"({"type":"command","name":"benchmark","duration_ms":5,"status":"failed"})"));
  // Of 13 events, the 10 tool_call ones are tool events, and t0's 0 ms leaves 9 with a duration;
  // t0 and the "zero" command miss one; bad's llm_duration_ms of 9 exceeds its 3 ms, while llm's
  // 20 within 30 is consistent.
  EXPECT_EQ(summary["duration_quality"],
            Json::parse(R"({"tool_events": 10, "tool_events_with_duration": 9, "failed_tool_events": 1,
                            "failed_tool_events_with_duration": 1, "events_missing_duration": 2,
                            "inconsistent_llm_duration_count": 1})"));
}

TEST(TraceAnalyzer, SkipsBlankAndNonObjectLinesAndRejectsBrokenOnes) {
  // Blank lines, an array and a number are skipped without being counted.
  const Json summary = analyse({"", "   ", "[1, 2]", "42", R"({"type":"edit"})"});
  EXPECT_EQ(summary["event_counts"]["total"], 1);
  EXPECT_EQ(summary["event_counts"]["edit"], 1);
  try {
    analyse({R"({"type":"edit"})", "", "{\"type\": "});
    FAIL();
  } catch (const TraceParseError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("invalid JSON on line 3: ")) << error.what();
  }
}

// Durations beyond the integer range clamp and sums saturate; a number
// below a double's smallest reads as 0 and one beyond its largest is refused.
TEST(TraceAnalyzer, NumbersAtAndBeyondTheEdges) {
  const Json summary = analyse({
      R"({"type":"command","command_kind":"bench","command":"a","duration_ms":1e300,"return_code":1e300})",
      R"({"type":"command","command_kind":"bench","command":"b","duration_ms":9.3e18,"return_code":-1e300})",
      R"({"type":"command","command_kind":"test","duration_ms":-1e300})",
      R"({"type":"command","command_kind":"test","duration_ms":-9223372036854775808})",
      R"({"type":"command","command_kind":"lint","duration_ms":1e-400,"return_code":18446744073709551615})",
      R"({"type":"agent_invocation","duration_ms":1.7e308})",
      R"({"type":"agent_invocation","duration_ms":9223372036854775807})",
  });
  // bench: 1e300 clamps to the int64 maximum and adding 9.3e18 stays there; test: -1e300 clamps to
  // the minimum and adding the minimum stays there; 1e-400 reads as 0; agent_invocation sums
  // 1.7e308 and the maximum to the maximum.
  EXPECT_EQ(dumps(summary["time_ms_by_category"]),
            R"({"agent_invocation": 9223372036854775807, "bench": 9223372036854775807, "lint": 0, )"
            R"("test": -9223372036854775808})");
  EXPECT_EQ(summary["top_slow_operations"][0]["duration_ms"], INT64_MAX);
  // 1e-400 is a zero duration: that command misses one.
  EXPECT_EQ(summary["duration_quality"]["events_missing_duration"], 1);
  // Return codes 1e300, -1e300 and 2^64-1 are all non-zero, so they are failures; the test events
  // have no return code.
  EXPECT_EQ(summary["commands"]["failures"].size(), 3U);
  try {
    analyse({R"({"type":"edit"})", R"({"type":"command","duration_ms":1e999})"});
    FAIL();
  } catch (const TraceParseError& error) {
    EXPECT_EQ(std::string(error.what()), "invalid JSON on line 2: number overflow parsing '1e999'");
  }
}

// A line too long to be an event is skipped unread, wherever the reads of
// the file cut it; the lines around it count as usual.
TEST(AnalyzeTrace, OversizedLineIsSkippedUnread) {
  TempDir dir;
  const fs::path trace = dir / "run" / "tool-traces.jsonl";
  // More than 3 MiB of command text; its return_code of 1 would make it a failure if it were read.
  const std::string huge = R"({"type":"command","return_code":1,"command":")" + std::string(3 << 20, 'x') + "\"}";
  // Lines: 1 edit, 2 huge, 3 command c, 4 huge, 5 "not json", 6 huge with no final newline.
  write_file(trace, R"({"type":"edit"})" "\n" + huge + "\n" R"({"type":"command","command":"c","return_code":2})" "\n" +
                        huge + "\nnot json\n" + huge);
  const auto warnings = analyze_trace(trace);
  ASSERT_EQ(warnings.size(), 1U);
  // The line numbers still count the skipped lines.
  EXPECT_TRUE(warnings[0].starts_with("Failed to parse trace at " + trace.string() + ": invalid JSON on line 5: "))
      << warnings[0];
  // The same trace without the broken line: only edit and c count, and the one failure is c's.
  write_file(trace, R"({"type":"edit"})" "\n" + huge + "\n" R"({"type":"command","command":"c","return_code":2})" "\n" +
                        huge);
  ASSERT_TRUE(analyze_trace(trace).empty());
  const Json summary = Json::parse(read_file(dir / "run" / "summary.json"));
  EXPECT_EQ(summary["event_counts"]["total"], 2);
  ASSERT_EQ(summary["commands"]["failures"].size(), 1U);
  EXPECT_EQ(summary["commands"]["failures"][0]["command"], "c");
  // The in-memory path skips the huge lines the same way the file reader does.
  EXPECT_EQ(parse_json(build_trace_analysis_from_text(read_file(trace), trace, "s.json"))["event_counts"],
            summary["event_counts"]);
}

// An interrupt while a trace is read ends the analysis as an interrupt, not
// as a summary that failed to write, and leaves no summary behind.
TEST(AnalyzeTrace, InterruptEndsTheReadingAndWritesNothing) {
  TempDir dir;
  const fs::path trace = dir / "run" / "tool-traces.jsonl";
  write_file(trace, R"({"type":"command","command":"c","return_code":2})" "\n");
  install_interrupt_handlers();
  clear_interrupt();
  // With the handlers installed, raising SIGINT records an interrupt instead of ending the
  // process, and analyze_trace then throws.
  std::raise(SIGINT);
  EXPECT_THROW(analyze_trace(trace), InterruptedError);
  clear_interrupt();
  // Clears the flag and restores default signal handling so later tests start without a pending
  // interrupt.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
  EXPECT_FALSE(fs::exists(dir / "run" / "summary.json"));
}

TEST(TraceAnalyzer, NestedValuesCountOnlyAsPresence) {
  const Json summary = analyse({
      R"({"type":"command","command":"a","error":{"why":"x"},"tool_input":{"type":"command","command":"b"}})",
      R"({"type":"command","command":"c","error":[]})",
  });
  // A non-empty error object makes "a" a failure while an empty list leaves "c" none; the command
  // inside tool_input is not read as the event's command.
  EXPECT_EQ(summary["commands"]["failures"].size(), 1U);
  EXPECT_EQ(summary["commands"]["failures"][0]["command"], "a");
}

TEST(TraceEventFields, DecodesTheFieldsItKeeps) {
  JsonEventReader reader = trace_analysis::field_reader();
  // The escaped key decodes to type, the escaped quotes and é in the command are decoded, and
  // nested keys are not mistaken for top-level ones.
  const JsonLine read = reader.read_line(
      R"({"ty\u0070e":"command","command":"echo \"h\u00e9\"","return_code":18446744073709551615,)"
      R"("duration_ms":-3,"error":{},"summary":[0],"nested":{"command":"no"}})");
  ASSERT_NE(read, JsonLine::not_json);
  EXPECT_EQ(read, JsonLine::object);
  const trace_analysis::Event event(reader);
  using trace_analysis::FieldId;
  EXPECT_EQ(event.text(FieldId::type), "command");
  EXPECT_EQ(event.text(FieldId::command), "echo \"h\u00e9\"");
  // 2^64-1 does not fit a signed integer, so it is kept as unsigned.
  EXPECT_TRUE(event[FieldId::return_code].is(trace_analysis::Field::Kind::unsigned_integer));
  EXPECT_EQ(event[FieldId::duration_ms].value()->integer, -3);
  // An empty object is falsy, a non-empty array truthy.
  EXPECT_FALSE(event[FieldId::error].truthy());
  EXPECT_TRUE(event[FieldId::summary].truthy());
}

TEST(AnalyzeTrace, WritesTheSummaryBesideTheTraceAndIsRepeatable) {
  TempDir dir;
  const fs::path trace = dir / "run" / "tool-traces.jsonl";
  write_file(trace, R"({"type":"command","command":"x","return_code":1})" "\n");
  // A tool-traces.jsonl trace gets summary.json in the same directory.
  EXPECT_TRUE(analyze_trace(trace).empty());
  const std::string first = read_file(dir / "run" / "summary.json");
  EXPECT_TRUE(first.ends_with("}\n"));
  EXPECT_EQ(Json::parse(first)["paths"]["trace"], trace.string());
  EXPECT_TRUE(analyze_trace(trace).empty());
  // A second run over the same trace rewrites identical bytes.
  EXPECT_EQ(read_file(dir / "run" / "summary.json"), first);
}

TEST(AnalyzeTrace, ParseFailureLeavesTheEarlierSummary) {
  TempDir dir;
  // This trace gets trace-worker.summary.json, named after its stem.
  const fs::path trace = dir / "trace-worker.jsonl";
  write_file(trace, "{}\n");
  ASSERT_TRUE(analyze_trace(trace).empty());
  const std::string before = read_file(dir / "trace-worker.summary.json");
  write_file(trace, "{}\nnot json\n");
  const auto warnings = analyze_trace(trace);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("Failed to parse trace at " + trace.string() + ": invalid JSON on line 2: "))
      << warnings[0];
  // The failed parse leaves the previous summary as it was.
  EXPECT_EQ(read_file(dir / "trace-worker.summary.json"), before);
}

TEST(AnalyzeTrace, MissingTraceIsCreatedAndUnwritableDirectoryWarns) {
  TempDir dir;
  const fs::path trace = dir / "new" / "trace-a.jsonl";
  // A missing trace is created, with its directory, and analysed as empty.
  EXPECT_TRUE(analyze_trace(trace).empty());
  EXPECT_TRUE(fs::exists(trace));
  EXPECT_EQ(Json::parse(read_file(dir / "new" / "trace-a.summary.json"))["tool_trace_enabled"], false);

  write_file(dir / "blocker", "a file where a directory should be");
  // A file where the parent directory should be makes the write fail, reported as a warning naming
  // that parent.
  const auto warnings = analyze_trace(dir / "blocker" / "trace-b.jsonl");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("Failed to write trace analysis summary under " + (dir / "blocker").string() +
                                      ": "))
      << warnings[0];
}

}  // namespace
}  // namespace opforge
