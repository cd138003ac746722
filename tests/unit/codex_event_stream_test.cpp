/*
 * Checks `CodexJsonOutputFilter`, which takes the Codex agent's JSON-lines stdout in arbitrary
 * chunks through `feed(text, final)` and returns human-readable text, optionally appending trace
 * events as JSON lines to a file. A fake `CodexStreamClock` makes durations and timestamps fixed.
 * `run_stream` feeds one whole input and then flushes with an empty final chunk, and `trace_lines`
 * normalises the trace file for exact string comparison. The cases cover recorded fixtures, a
 * table of single-line behaviours, file changes, read classification and deduplication,
 * truncation, chunk-boundary independence, invalid UTF-8 and an endless line.
 */
#include <gtest/gtest.h>

#include <memory>

#include "opforge/agents/codex/codex_event_stream.hpp"
#include "opforge/core/paths.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every wall-clock reading returns this one string, so the start and end times in expected traces
// are equal strings; durations come from the monotonic half of the clock instead.
constexpr const char* kNow = "2026-03-14T09:15:02Z";
// Shown once, just before the output of the first JSON event; plain text seen before that event
// passes through ahead of it.
const std::string kActive = "[system] Codex native JSON event stream is active\n\n";

// Every reading of the monotonic clock is half a second after the previous
// one, so a tool that starts and ends on consecutive events takes 500 ms.
CodexStreamClock fake_clock() {
  auto now = std::make_shared<double>(0.0);
  // The counter lives in a `shared_ptr`, so every copy of the lambda advances the same value; the
  // first reading is 0.5.
  return {[now] { return *now += 0.5; }, [] { return std::string(kNow); }};
}

std::string fixture(const std::string& name) {
  return read_file(testing::source_dir() / "tests" / "fixtures" / "agent-streams" / name);
}

// Trace lines in compact form, without the write-time stamp that
// append_trace_event adds (diagnostics carry the parser's own).
std::vector<std::string> trace_lines(const fs::path& trace) {
  // A trace file that was never created gives no lines, which is how an untraced or eventless run
  // compares.
  std::vector<std::string> lines;
  if (!fs::exists(trace)) return lines;
  const std::string text = read_file(trace);
  DumpOptions compact;
  compact.compact = true;
  // Non-ASCII stays as raw UTF-8, so the dumps match the literal expected strings.
  compact.ensure_ascii = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Each line is parsed and re-dumped compactly, so the comparison does not depend on the
    // writer's spacing or key layout beyond what `dumps` keeps.
    Json event = Json::parse(text.substr(start, end - start));
    if (event["type"] != "diagnostic") event.erase("timestamp");
    lines.push_back(dumps(event, compact));
    start = end + 1;
  }
  return lines;
}

struct StreamRun {
  std::string shown;
  std::vector<std::string> trace;
};

StreamRun run_stream(const std::string& text, const std::string& workspace, const fs::path& trace) {
  CodexJsonOutputFilter filter(trace, "run-1", workspace, fake_clock());
  StreamRun run;
  // The whole input goes in one non-final chunk; the empty final chunk then flushes any
  // unterminated line and closes tools still open.
  run.shown = filter.feed(text, false);
  run.shown += filter.feed("", true);
  run.trace = trace_lines(trace);
  return run;
}

// The common tail of this parser's events.
std::string tail(const char* confidence) {
  // Confidence is "high" for events read directly from the stream and "medium" for derived file
  // reads and for tools closed at end of stream, as the expectations below show.
  return std::string(R"("source":"codex_native_json","confidence":")") + confidence + R"(","run_id":"run-1")";
}
const std::string kDiagnostic =
    R"({"schema_version":1,"type":"diagnostic","phase":"instant","code":"codex_native_json_active",)"
    R"("detail":"Codex native JSON event stream is active",)" +
    tail("high") + R"(,"timestamp":"2026-03-14T09:15:02Z"})";
// Start and end stamps are equal because the wall clock is fixed; `duration_ms` still differs
// because it comes from the monotonic readings.
const std::string kTimes = R"("start_time":"2026-03-14T09:15:02Z","end_time":"2026-03-14T09:15:02Z",)";

// The fixture's thread, turn-start and turn-completed events show as skipped notices. The exec
// start and end read the clock one step apart, giving 500 ms. The `bash -lc` wrapper is unwrapped
// to "cat relu.py" for the summary and the command event.
TEST(CodexEventStream, RendersRecordedStreamAndTracesIt) {
  TempDir dir;
  const fs::path trace = dir / "tool-traces.jsonl";
  const StreamRun run = run_stream(fixture("codex-exec-json.stdout"), "/home/dev/relu-ws", trace);
  EXPECT_EQ(run.shown, kActive +
                           "[system] Skipped unsupported Codex JSON event type: thread.started\n\n"
                           "[system] Skipped unsupported Codex JSON event type: turn.started\n\n"
                           "Let me look at relu.py first.\n\n"
                           "[tool:start] exec item_2\n"
                           "  command: /bin/bash -lc 'cat relu.py'\n\n"
                           "[tool:end] exec item_2 ok in 500ms rc=0\n"
                           "  stdout excerpt:\n"
                           "    def relu(x):\n"
                           "        \"\"\"Rectified linear unit.\"\"\"\n"
                           "        return x if x > 0 else 0.0\n\n"
                           "[tool:start] file_change item_3\n"
                           "  changes: add test_relu.py\n\n"
                           "[tool:end] file_change item_3 ok in 500ms rc=unknown\n"
                           "  changes: add test_relu.py\n\n"
                           "Done: I read relu.py and wrote test_relu.py with two assertions.\n\n"
                           "[system] Skipped unsupported Codex JSON event type: turn.completed\n\n");

  const std::string command = R"({"command":"/bin/bash -lc 'cat relu.py'"})";
  const std::string changes = R"({"changes":[{"path":"/home/dev/relu-ws/test_relu.py","kind":"add"}]})";
  // For each finished tool the order is: the `tool_call` end, then derived events. For an exec
  // these are the command and one `file_access` read per file. For a file change there is one edit
  // per changed path, made relative to the workspace. Here the new `test_relu.py` is classed as
  // `test_harness`.
  const std::vector<std::string> expected{
      kDiagnostic,
      R"({"schema_version":1,"type":"tool_call","phase":"start","tool":"exec","tool_use_id":"item_2","tool_input":)" +
          command + R"(,"start_time":"2026-03-14T09:15:02Z","status":"started","summary":"cat relu.py",)" +
          tail("high") + "}",
      R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"exec","tool_use_id":"item_2","tool_input":)" +
          command + "," + kTimes +
          R"("duration_ms":500,"duration_source":"runner_clock","status":"ok","return_code":0,"summary":"cat relu.py",)" +
          tail("high") + "}",
      R"({"schema_version":1,"type":"command","phase":"end","tool_use_id":"item_2","command":"cat relu.py",)"
      R"("raw_command":"/bin/bash -lc 'cat relu.py'","shell":"bash","command_kind":"local_command","remote":null,)" +
          kTimes +
          R"("duration_ms":500,"duration_source":"runner_clock","return_code":0,"status":"ok",)"
          R"("stdout_excerpt":"def relu(x):\n    \"\"\"Rectified linear unit.\"\"\"\n    return x if x > 0 else 0.0\n",)" +
          tail("high") + "}",
      R"({"schema_version":1,"type":"file_access","phase":"end","tool_use_id":"item_2","action":"read",)"
      R"("path":"relu.py","path_class":"workspace_source","skill_name":null,)" +
          kTimes + R"("duration_ms":500,"duration_source":"runner_clock","status":"ok",)" + tail("medium") + "}",
      R"({"schema_version":1,"type":"tool_call","phase":"start","tool":"file_change","tool_use_id":"item_3","tool_input":)" +
          changes + R"(,"start_time":"2026-03-14T09:15:02Z","status":"started","summary":"add test_relu.py",)" +
          tail("high") + "}",
      R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"file_change","tool_use_id":"item_3","tool_input":)" +
          changes + "," + kTimes +
          R"("duration_ms":500,"duration_source":"runner_clock","status":"ok","summary":"add test_relu.py",)" +
          tail("high") + "}",
      R"({"schema_version":1,"type":"edit","phase":"end","tool_use_id":"item_3","path":"test_relu.py",)"
      R"("edit_kind":"test_harness","change_kind":"add",)" +
          kTimes + R"("duration_ms":500,"duration_source":"runner_clock","status":"ok",)" + tail("high") + "}",
  };
  EXPECT_EQ(run.trace, expected);
}

TEST(CodexEventStream, RendersRecordedFailingCommand) {
  TempDir dir;
  const StreamRun run = run_stream(fixture("codex-exec-json-failcmd.stdout"), "/home/dev/relu-ws", dir / "t.jsonl");
  // Non-zero exit shows as "error". One-line output is printed inline after "stdout:", while the
  // fixture's multi-line output above is an indented excerpt.
  EXPECT_NE(run.shown.find("[tool:end] exec item_2 error in 500ms rc=1\n"
                           "  stdout: cat: missing.py: No such file or directory\n\n"),
            std::string::npos)
      << run.shown;
  // The failed read still names the file it tried.
  ASSERT_EQ(run.trace.size(), 5U);
  EXPECT_NE(run.trace[4].find(R"("path":"missing.py")"), std::string::npos) << run.trace[4];
  EXPECT_NE(run.trace[4].find(R"("status":"error")"), std::string::npos) << run.trace[4];
}

TEST(CodexEventStream, WithoutTracePathRendersTheSame) {
  TempDir dir;
  const std::string stream = fixture("codex-exec-json.stdout");
  // With no trace path the filter must render exactly the same text.
  CodexJsonOutputFilter untraced(std::nullopt, "run-1", "/home/dev/relu-ws", fake_clock());
  const std::string shown = untraced.feed(stream, false) + untraced.feed("", true);
  EXPECT_EQ(shown, run_stream(stream, "/home/dev/relu-ws", dir / "t.jsonl").shown);
  // Only `t.jsonl`, from the traced run, is in the directory, so the untraced filter wrote no
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Lines in, exact text out and exact trace events written.
TEST(CodexEventStream, LineTable) {
  // A case with `trace` set to `std::nullopt` checks only the rendered text.
  struct Case {
    const char* name;
    std::string input;
    std::string shown;
    // Events after the diagnostic; absent when the case is about rendering.
    std::optional<std::vector<std::string>> trace;
  };
  // With no start seen, the duration is 0 ms. The failed status with exit code 2 becomes "error".
  // The command splits into reads of `./src/op.py` (normalised to `src/op.py`) and the quoted
  // `notes.md`, while the `-n` option is not treated as a path.
  const std::string exec_end_only =
      R"({"type":"item.completed","item":{"id":"c9","type":"command_execution","command":"cat -n ./src/op.py; head 'notes.md'","aggregated_output":"1 x\n","exit_code":2,"status":"failed"}})"
      "\n";
  // `src/op.py` exists in each case's workspace with 6 bytes, so its read carries `"bytes":6`;
  // `notes.md` does not exist and gets no bytes field.
  const auto read_event = [](const char* path, const std::string& extra) {
    return std::string(R"({"schema_version":1,"type":"file_access","phase":"end","tool_use_id":"c9","action":"read","path":")") +
           path + R"(","path_class":"workspace_source","skill_name":null,)" + kTimes +
           R"("duration_ms":0,"duration_source":"runner_clock","status":"error",)" + tail("medium") + extra + "}";
  };
  // Whitespace-only lines vanish, while CRLF text and a JSON array pass through as text. Agent
  // messages are trimmed, and blank messages and reasoning items show nothing. A missing type is
  // named "unknown", and an "event" key serves as the type. Two identical id-less starts render
  // twice but are traced once. Generic tools are timed from the agent's own stamps: 09:15:02 to
  // 09:15:03.250 gives 1250 ms, with source `codex_native_json`. A line nested 60000 deep is
  // passed through as text. A tool still open at the final flush ends with status "unknown" at
  // medium confidence.
  const Case cases[] = {
      {"blank lines and non-JSON text pass through, the notice comes before the first event",
       "plain text\r\n   \n[1, 2]\n" R"({"type":"item.completed","item":{"type":"agent_message","text":"  Hi there \n"}})" "\n",
       "plain text\r\n[1, 2]\n" + kActive + "Hi there\n\n",
       std::vector<std::string>{}},
      {"unsupported and item-less events",
       R"({"type":"thread.started"})" "\n" R"({"msg":1})" "\n" R"({"event":"turn.started"})" "\n"
       R"({"type":"item.started"})" "\n" R"({"type":"item.completed","item":{"type":"reasoning","text":"hm"}})" "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"   "}})" "\n",
       kActive + "[system] Skipped unsupported Codex JSON event type: thread.started\n\n"
                 "[system] Skipped unsupported Codex JSON event type: unknown\n\n"
                 "[system] Skipped unsupported Codex JSON event type: turn.started\n\n"
                 "[system] Skipped unsupported Codex JSON event type: item.started\n\n",
       std::vector<std::string>{}},
      {"model errors are shown",
       R"({"type":"error","message":"stream error: 500 Internal Server Error"})" "\n"
       R"({"type":"turn.failed","error":{"message":"stream error: 500 Internal Server Error"}})" "\n"
       R"({"type":"turn.failed"})" "\n",
       kActive + "[error] stream error: 500 Internal Server Error\n\n"
                 "[error] Codex turn failed: stream error: 500 Internal Server Error\n\n"
                 "[error] Codex turn failed\n\n",
       std::vector<std::string>{}},
      {"an exec end without its start still traces the call, the command and its reads", exec_end_only,
       kActive + "[tool:end] exec c9 error in 0ms rc=2\n  stdout: 1 x\n\n",
       std::vector<std::string>{R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"exec","tool_use_id":"c9","tool_input":{"command":"cat -n ./src/op.py; head 'notes.md'"},)" +
            kTimes +
            R"("duration_ms":0,"duration_source":"runner_clock","status":"error","return_code":2,"summary":"cat -n ./src/op.py; head 'notes.md'",)" +
            tail("high") + "}",
        R"({"schema_version":1,"type":"command","phase":"end","tool_use_id":"c9","command":"cat -n ./src/op.py; head 'notes.md'","raw_command":"cat -n ./src/op.py; head 'notes.md'","shell":"bash","command_kind":"local_command","remote":null,)" +
            kTimes +
            R"("duration_ms":0,"duration_source":"runner_clock","return_code":2,"status":"error","stdout_excerpt":"1 x\n",)" +
            tail("high") + "}",
        read_event("src/op.py", R"(,"bytes":6)"), read_event("notes.md", "")}},
      {"exec status without an integer exit code",
       R"({"type":"item.completed","item":{"id":"a","type":"command_execution","command":"ls","status":"completed"}})" "\n"
       R"({"type":"item.completed","item":{"id":"b","type":"command_execution","command":"ls","exit_code":null,"status":"declined"}})" "\n"
       R"({"type":"item.completed","item":{"id":"","type":"command_execution","command":"ls"}})" "\n",
       kActive + "[tool:end] exec a ok in 0ms rc=unknown\n\n"
                 "[tool:end] exec b declined in 0ms rc=unknown\n\n"
                 "[tool:end] exec unknown unknown in 0ms rc=unknown\n\n",
       std::nullopt},
      {"identical generic starts without an id render twice but are traced once",
       R"({"type":"tool_start","tool":"web_search"})" "\n" R"({"type":"tool_start","tool":"web_search"})" "\n",
       kActive + "[tool:start] web_search unknown\n\n[tool:start] web_search unknown\n\n",
       std::vector<std::string>{R"({"schema_version":1,"type":"tool_call","phase":"start","tool":"web_search","tool_use_id":"","start_time":"2026-03-14T09:15:02Z","status":"started",)" +
        tail("high") + "}"}},
      {"a generic shell tool is timed from the agent's stamps and derives a command",
       R"({"type":"tool_called","call_id":"c1","name":"Bash","timestamp":"2026-03-14T09:15:02Z"})" "\n"
       R"({"type":"tool_completed","call_id":"c1","timestamp":"2026-03-14T09:15:03.250Z","exit_code":0,"result":"ok","input":{"cmd":"ssh -p 2222 npu run-bench"}})" "\n",
       kActive + "[tool:start] Bash c1\n\n[tool:end] Bash c1 ok in 1250ms rc=0\n\n",
       std::vector<std::string>{R"({"schema_version":1,"type":"tool_call","phase":"start","tool":"Bash","tool_use_id":"c1","start_time":"2026-03-14T09:15:02Z","status":"started",)" +
            tail("high") + "}",
        R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"Bash","tool_use_id":"c1","start_time":"2026-03-14T09:15:02Z","end_time":"2026-03-14T09:15:03.250Z","duration_ms":1250,"duration_source":"codex_native_json","status":"ok","return_code":0,)" +
            tail("high") + "}",
        R"({"schema_version":1,"type":"command","phase":"end","tool_use_id":"c1","command":"ssh -p 2222 npu run-bench","raw_command":"ssh -p 2222 npu run-bench","shell":"bash","command_kind":"remote_bench","remote":"-p","start_time":"2026-03-14T09:15:02Z","end_time":"2026-03-14T09:15:03.250Z","duration_ms":1250,"return_code":0,"status":"ok",)" +
            tail("high") + "}"}},
      {"a generic end without start or stamps, and a tool that is no shell",
       R"({"type":"tool_end","id":7,"tool_name":"mcp","status":"error","return_code":"E1","tool_input":{"command":"ls"}})" "\n"
       R"({"type":"tool_end","tool":"shell","input":""})" "\n",
       kActive + "[tool:end] mcp 7 error in 0ms rc=E1\n\n[tool:end] shell unknown unknown in 0ms rc=unknown\n\n",
       std::vector<std::string>{R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"mcp","tool_use_id":"7",)" + kTimes +
            R"("duration_ms":0,"duration_source":"codex_native_json","status":"error","return_code":"E1",)" + tail("high") + "}",
        R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"shell","tool_use_id":"",)" + kTimes +
            R"("duration_ms":0,"duration_source":"codex_native_json","status":"unknown","return_code":null,)" +
            tail("high") + "}"}},
      {"a line nested deeper than any reader accepts is text",
       R"({"type":"item.started","item":{"id":"d","type":"command_execution","command":)" + std::string(60000, '[') +
           std::string(60000, ']') + "}}\n" +
           R"({"type":"item.completed","item":{"type":"agent_message","text":"after"}})" "\n",
       R"({"type":"item.started","item":{"id":"d","type":"command_execution","command":)" + std::string(60000, '[') +
           std::string(60000, ']') + "}}\n" + kActive + "after\n\n",
       std::vector<std::string>{}},
      {"a stream cut after an exec start closes the tool at the end",
       R"({"type":"item.started","item":{"id":"s1","type":"command_execution","command":"sleep 9"}})" "\n",
       kActive + "[tool:start] exec s1\n  command: sleep 9\n\n",
       std::vector<std::string>{R"({"schema_version":1,"type":"tool_call","phase":"start","tool":"exec","tool_use_id":"s1","tool_input":{"command":"sleep 9"},"start_time":"2026-03-14T09:15:02Z","status":"started","summary":"sleep 9",)" +
            tail("high") + "}",
        R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"exec","tool_use_id":"s1",)" + kTimes +
            R"("duration_ms":0,"duration_source":"codex_native_json","status":"unknown",)" + tail("medium") + "}"}},
  };
  // Each case gets a fresh directory and workspace, so dedup state, trace files and the notice
  // never carry over between cases.
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "ws" / "src" / "op.py", "x = 1\n");
    const fs::path trace = dir / "t.jsonl";
    const StreamRun run = run_stream(c.input, (dir / "ws").string(), trace);
    EXPECT_EQ(run.shown, c.shown) << c.name;
    if (!c.trace) continue;
    std::vector<std::string> expected{kDiagnostic};
    expected.insert(expected.end(), c.trace->begin(), c.trace->end());
    EXPECT_EQ(run.trace, expected) << c.name;
  }
}

// The start line lists at most three changes and then "... 2 more". A path inside the workspace is
// made relative, a change without a kind shows as "change", and one without a path shows as
// "unknown". The f1 start and end are consecutive clock readings (500 ms). f2 has no start, so it
// shows 0 ms, and its empty change list renders as "file change". A failed file change keeps the
// status "failed".
TEST(CodexEventStream, FileChanges) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  const std::string stream =
      R"({"type":"item.started","item":{"id":"f1","type":"file_change","changes":[)"
      R"({"path":")" + (ws / "opt-round-2" / "kernel.py").string() + R"(","kind":"update"},)"
      R"({"path":"docs/*.md","kind":"add"},{"kind":"delete"},{"path":"notes.md"},{"path":"/etc/x.toml","kind":"add"}]}})" "\n"
      R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"notes.md"},{"kind":"delete"}],"status":"failed"}})" "\n"
      R"({"type":"item.completed","item":{"id":"f2","type":"file_change","changes":[]}})" "\n";
  const StreamRun run = run_stream(stream, ws.string(), dir / "t.jsonl");
  EXPECT_EQ(run.shown, kActive +
                           "[tool:start] file_change f1\n"
                           "  changes: update opt-round-2/kernel.py, add docs/*.md, delete unknown, ... 2 more\n\n"
                           "[tool:end] file_change f1 failed in 500ms rc=unknown\n"
                           "  changes: change notes.md, delete unknown\n\n"
                           "[tool:end] file_change f2 ok in 0ms rc=unknown\n"
                           "  changes: file change\n\n");
  // Edits come from the end event's changes; a change without a path has none.
  std::vector<std::string> edits;
  for (const std::string& line : run.trace) {
    if (line.find(R"("type":"edit")") != std::string::npos) edits.push_back(line);
  }
  ASSERT_EQ(edits.size(), 1U);
  // Of the end event's two changes only `notes.md` has a path. A `.md` file is classed as
  // documentation, and the missing kind becomes "unknown".
  EXPECT_EQ(edits[0], R"({"schema_version":1,"type":"edit","phase":"end","tool_use_id":"f1","path":"notes.md","edit_kind":"documentation","change_kind":"unknown",)" +
                          kTimes + R"("duration_ms":500,"duration_source":"runner_clock","status":"failed",)" +
                          tail("high") + "}");
}

TEST(CodexEventStream, ReadsAreClassifiedAndDeduplicated) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  write_file(ws / ".codex" / "skills" / "triton-npu-gen-test" / "SKILL.md", "---\nname: x\n---\n");
  // A completed exec with no start, so it shows 0 ms and produces no start trace event.
  const std::string end =
      R"({"type":"item.completed","item":{"id":"r1","type":"command_execution","command":"/bin/bash -lc 'cat .codex/skills/triton-npu-gen-test/SKILL.md opt-round-1/a.py; cat *.py'","exit_code":0}})" "\n";
  // Codex repeating an event shows it again but traces it once.
  const StreamRun run = run_stream(end + end, ws.string(), dir / "t.jsonl");
  // The first render sits right after the notice and `rfind` finds a second one later, so both
  // repeats were shown.
  EXPECT_EQ(run.shown.find("[tool:end] exec r1 ok in 0ms rc=0\n\n"), kActive.size());
  EXPECT_NE(run.shown.rfind("[tool:end] exec r1 ok in 0ms rc=0\n\n"), kActive.size());
  ASSERT_EQ(run.trace.size(), 4U);  // diagnostic, tool call, command, one read; the glob is skipped
  EXPECT_EQ(Json::parse(run.trace[2])["command"], "cat .codex/skills/triton-npu-gen-test/SKILL.md opt-round-1/a.py; cat *.py");
  const Json read = Json::parse(run.trace[3]);
  EXPECT_EQ(read["path"], ".codex/skills/triton-npu-gen-test/SKILL.md");
  EXPECT_EQ(read["path_class"], "skill_md");
  EXPECT_EQ(read["skill_name"], "triton-npu-gen-test");
  // The skill file is 16 bytes; its read is classed as `skill_md`, with the skill name taken from
  // the folder under `.codex/skills`.
  EXPECT_EQ(read["bytes"], 16);
}

TEST(CodexEventStream, LongCommandIsCutInTheStartLine) {
  const std::string command(1200, 'x');
  // Without a trace file, an empty run id and workspace are accepted.
  CodexJsonOutputFilter filter(std::nullopt, "", "", fake_clock());
  const std::string shown = filter.feed(
      R"({"type":"item.started","item":{"id":"l","type":"command_execution","command":")" + command + "\"}}\n", true);
  // The 1200-character command is cut to its first 985 characters followed by " ... <truncated>".
  EXPECT_EQ(shown, kActive + "[tool:start] exec l\n  command: " + std::string(985, 'x') + " ... <truncated>\n\n");
}

// The runner hands over chunks cut anywhere, also inside a line or a
// character; the output and the trace must not depend on where.
TEST(CodexEventStream, ChunkSplitsDoNotChangeTheResult) {
  const std::string stream =
      fixture("codex-exec-json.stdout") +
      R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Fertig: Grüße 😀 ✓"}})" "\n"
      "trailing text without newline ü";
  TempDir dir;
  const StreamRun whole = run_stream(stream, "/home/dev/relu-ws", dir / "whole.jsonl");
  EXPECT_NE(whole.shown.find("Fertig: Grüße 😀 ✓\n\n"), std::string::npos);
  // The unterminated tail is emitted as it is, only at the final flush.
  EXPECT_TRUE(whole.shown.ends_with("trailing text without newline ü"));

  // Every cut position from 0 to the full length, inclusive, splits the stream into two feeds
  // before the flush. Each result must equal the single-chunk run, and every seventh also the same
  // trace.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // The trace is compared at every seventh cut only, to keep the test quick.
    const bool traced = cut % 7 == 0;
    // A separate trace file per cut keeps events from earlier filters out of the comparison.
    const fs::path trace = dir / ("cut-" + std::to_string(cut) + ".jsonl");
    CodexJsonOutputFilter filter(traced ? std::optional<fs::path>(trace) : std::nullopt, "run-1",
                                 "/home/dev/relu-ws", fake_clock());
    std::string shown = filter.feed(std::string_view(stream).substr(0, cut), false);
    shown += filter.feed(std::string_view(stream).substr(cut), false);
    shown += filter.feed("", true);
    ASSERT_EQ(shown, whole.shown) << "cut at " << cut;
    if (traced) {
      ASSERT_EQ(trace_lines(trace), whole.trace) << "cut at " << cut;
    }
  }

  CodexJsonOutputFilter bytewise(std::nullopt, "run-1", "/home/dev/relu-ws", fake_clock());
  std::string shown;
  // The most extreme split: one byte per feed call.
  for (const char c : stream) shown += bytewise.feed(std::string_view(&c, 1), false);
  shown += bytewise.feed("", true);
  EXPECT_EQ(shown, whole.shown);
}

TEST(CodexEventStream, InvalidUtf8InAnEventIsReadAsReplacementCharacters) {
  CodexJsonOutputFilter filter(std::nullopt, "", "", fake_clock());
  const std::string shown =
      filter.feed("{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"bad \xff byte\"}}\n", true);
  // The invalid byte becomes U+FFFD, encoded as EF BF BD in UTF-8, and the rest of the message is
  // kept.
  EXPECT_EQ(shown, kActive + "bad \xEF\xBF\xBD byte\n\n");
}

}  // namespace
}  // namespace opforge

namespace opforge {
namespace {

// An endless line is shown as text as it arrives instead of being held, and
// the events after it are read as usual.
TEST(CodexEventStream, OversizedLineIsPassedThroughWithoutBeingHeld) {
  // Constructed without a clock argument, so timing is real; only the text flow is checked here.
  CodexJsonOutputFilter filter(std::nullopt, "run-1", "/ws");
  const std::string block(1024 * 1024, 'a');
  std::size_t shown = 0;
  // Twelve 1 MiB blocks with no newline. Requiring at least eight of them back during these feeds
  // bounds how much the filter may hold while waiting for a line end.
  for (int i = 0; i < 12; ++i) shown += filter.feed(block, false).size();
  EXPECT_GE(shown, 8u * block.size());  // no more than the limit is ever held back
  std::string rest = filter.feed("tail\n", false);
  // The newline ends the long line, and the line's end comes out as text.
  EXPECT_EQ(rest.substr(rest.size() - 5), "tail\n");
  rest = filter.feed(R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"after"}})"
                     "\n",
                     false);
  EXPECT_NE(rest.find("after"), std::string::npos);
  // The next line is read as an event: its message is shown, and its raw JSON is not echoed.
  EXPECT_EQ(rest.find("{\"type\""), std::string::npos);
}

}  // namespace
}  // namespace opforge
