// Claude's stream-json rendered as a timeline and traced: the recorded
// streams, hand-written events of every block kind, the thinking modes, the
// tool-result rules and input of the wrong shape.
#include <gtest/gtest.h>

#include "opforge/agents/claude/claude_command.hpp"
#include "opforge/agents/claude/claude_event_stream.hpp"
#include "opforge/agents/claude/claude_tool_result.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Reads a recorded agent stdout from tests/fixtures/fake-agent in the source tree.
std::string fixture(const std::string& name) {
  return read_file(testing::source_dir() / "tests" / "fixtures" / "fake-agent" / name);
}

// An environment holding only the thinking variable, handed to the filter as the request's
// environment.
EnvironmentMap thinking(const std::string& mode) { return {{kShowOutputThinkingVariable, mode}}; }

// What one run produced: the rendered text and the trace events read back from the file.
struct StreamRun {
  std::string shown;
  std::vector<Json> trace;
};

// Splits the trace file at '\n' and parses each piece as one JSON event; a missing file yields no
// events.
std::vector<Json> trace_events(const fs::path& trace) {
  std::vector<Json> events;
  if (!fs::exists(trace)) return events;
  const std::string text = read_file(trace);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    events.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return events;
}

// The whole text fed in pieces of `chunk` bytes, then flushed.
StreamRun run_stream(const std::string& text, const std::optional<EnvironmentMap>& env = thinking("full"),
                     const std::optional<fs::path>& trace = std::nullopt,
                     const std::string& now = "2026-12-15T06:41:36Z", std::size_t chunk = 0) {
  // The clock lambda always returns `now`, so every trace timestamp and start time in a run is
  // that fixed value.
  ClaudeJsonOutputFilter filter(trace, env, "run-1", [now] { return now; });
  StreamRun run;
  // Zero means one feed of the whole text: a chunk of size + 1 gives a single pass, while a text
  // of 20 bytes with chunk 7 is fed as 7, 7 and 6 bytes.
  if (chunk == 0) chunk = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += chunk) run.shown += filter.feed(text.substr(at, chunk), false);
  // The final empty feed with true flushes a held partial line and writes any end-of-stream
  // output.
  run.shown += filter.feed("", true);
  if (trace) run.trace = trace_events(*trace);
  return run;
}

std::string line(const Json& event) { return event.dump() + "\n"; }

// An assistant event with the given content blocks and session id s-1.
Json assistant(const Json& blocks) {
  return {{"type", "assistant"}, {"message", {{"content", blocks}}}, {"session_id", "s-1"}};
}
Json tool_use(const std::string& id, const std::string& name, const Json& input) {
  return assistant(Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}
// The result's timestamp is 06:41:37.250Z; against the default clock value 06:41:36Z that is why
// hand-written tool results show 1250ms.
Json tool_result(const std::string& id, const Json& content, bool is_error, const Json& result) {
  return {{"type", "user"},
          {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                 {"content", content}, {"is_error", is_error}}})}}},
          {"timestamp", "2026-12-15T06:41:37.250Z"},
          {"tool_use_result", result}};
}

// Added at the end under full thinking when JSON events arrived but no thinking block did.
const std::string kNoThinking = "[think:full]\nNo Claude native thinking block was present in stdout.\n\n";

TEST(ClaudeEventStream, RendersTheRecordedStream) {
  // Default thinking is full and this recording has no thinking block, so the notice closes the
  // output.
  const std::string shown = run_stream(fixture("claude-stream-json.stdout")).shown;
  EXPECT_EQ(shown,
            "[system] Claude session 1f7119e8-9afa-4994-924b-b7c104a53fe3\n\n"
            "Let me look at relu.py first.\n\n"
            "[tool:start] Bash\n  command: cat relu.py\n  kind: local_command\n\n"
            "[tool:end] Bash ok in 624ms rc=0\n"
            "  stdout excerpt:\n"
            "    def relu(x):\n"
            "        \"\"\"Rectified linear unit.\"\"\"\n"
            "        return x if x > 0 else 0.0\n\n"
            "[tool:start] Write\n  file_path: /home/dev/relu-ws/test_relu.py\n\n"
            "[tool:end] Write ok in 713ms rc=unknown\n"
            "  result: File created successfully at: /home/dev/relu-ws/test_relu.py (file state is "
            "current in your context — no need to Read it back)\n\n"
            "Done: I read relu.py and wrote test_relu.py with two assertions.\n\n"
            "[result] success duration=460ms turns=3 stop=end_turn\n\n" +
                kNoThinking);
  // Reads that cut lines and characters anywhere change nothing.
  EXPECT_EQ(run_stream(fixture("claude-stream-json.stdout"), thinking("full"), std::nullopt,
                       "2026-12-15T06:41:36Z", 7)
                .shown,
            shown);
}

TEST(ClaudeEventStream, RendersTheRecordedFailedCommandWithThinking) {
  const StreamRun run = run_stream(fixture("claude-stream-json-thinking-failcmd.stdout"), thinking("full"),
                                   std::nullopt, "2026-12-15T06:41:58Z");
  // With a thinking block present the missing-thinking notice is absent, and the failed command's
  // error line comes from its "Exit code 1" result.
  EXPECT_EQ(run.shown,
            "[system] Claude session d7e81246-9fd5-48f2-8c09-5a1e08050638\n\n"
            "[think:full]\nThe user wants tests for relu; read the file first.\n\n"
            "Let me look at relu.py first.\n\n"
            "[tool:start] Bash\n  command: cat missing.py\n  kind: local_command\n\n"
            "[tool:end] Bash error in 803ms rc=1\n"
            "  error: Exit code 1\n"
            "  result excerpt:\n"
            "    Exit code 1\n"
            "    cat: missing.py: No such file or directory\n\n"
            "Done: I read relu.py and wrote test_relu.py with two assertions.\n\n"
            "[result] success duration=378ms turns=2 stop=end_turn\n\n");
}

TEST(ClaudeEventStream, TracesToolsCommandsAndEdits) {
  TempDir dir;
  const fs::path trace = dir / "tool-traces.jsonl";
  const StreamRun run = run_stream(fixture("claude-stream-json.stdout"), thinking("full"), trace);
  std::vector<std::string> kinds;
  // Diagnostics are keyed by their code and all other events by their phase.
  for (const Json& event : run.trace) {
    kinds.push_back(event["type"].get<std::string>() + "/" +
                    (event["type"] == "diagnostic" ? event["code"] : event["phase"]).get<std::string>());
    EXPECT_EQ(event["source"], "claude_native_json");
    EXPECT_EQ(event["run_id"], "run-1");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "diagnostic/claude_native_json_active", "diagnostic/claude_session_init",
                       "tool_call/start", "tool_call/end", "command/end", "tool_call/start", "tool_call/end",
                       "edit/end", "diagnostic/claude_result"}));
  ASSERT_EQ(run.trace.size(), 9u);
  // The timestamp is removed, and comparing dump() text pins field order as well as values.
  Json bash_end = run.trace[3];
  bash_end.erase("timestamp");
  EXPECT_EQ(bash_end.dump(),
            R"({"schema_version":1,"type":"tool_call","phase":"end","tool":"Bash",)"
            R"("tool_use_id":"toolu_96fd2a236cbc4628b4fc0941",)"
            R"("tool_input":{"command":"cat relu.py","description":"Show relu.py"},)"
            R"("start_time":"2026-12-15T06:41:36Z","end_time":"2026-12-15T06:41:36.624Z","duration_ms":624,)"
            R"("duration_source":"claude_native_json","status":"ok","return_code":0,)"
            R"("source":"claude_native_json","confidence":"high","run_id":"run-1",)"
            R"("session_id":"1f7119e8-9afa-4994-924b-b7c104a53fe3"})");
  Json command = run.trace[4];
  command.erase("timestamp");
  EXPECT_EQ(command.dump(),
            R"({"schema_version":1,"type":"command","phase":"end","tool_use_id":"toolu_96fd2a236cbc4628b4fc0941",)"
            R"("command":"cat relu.py","raw_command":"cat relu.py","shell":"bash","command_kind":"local_command",)"
            R"("remote":null,"start_time":"2026-12-15T06:41:36Z","end_time":"2026-12-15T06:41:36.624Z",)"
            R"("duration_ms":624,"return_code":0,"status":"ok",)"
            R"("stdout_excerpt":"def relu(x):\n    \"\"\"Rectified linear unit.\"\"\"\n    return x if x > 0 else 0.0",)"
            R"("stderr_excerpt":"","source":"claude_native_json","confidence":"high","run_id":"run-1"})");
  Json edit = run.trace[7];
  edit.erase("timestamp");
  EXPECT_EQ(edit.dump(),
            R"({"schema_version":1,"type":"edit","phase":"end","tool_use_id":"toolu_61297df9dfa240058ef7e48d",)"
            R"("tool":"Write","file_path":"/home/dev/relu-ws/test_relu.py","start_time":"2026-12-15T06:41:36Z",)"
            R"("end_time":"2026-12-15T06:41:36.713Z","duration_ms":713,"source":"claude_native_json",)"
            R"("confidence":"high","run_id":"run-1"})");
  // The result diagnostic carries the injected clock value as its timestamp.
  EXPECT_EQ(run.trace[8]["detail"], "Run completed: success, duration=460ms, turns=3, stop=end_turn");
  EXPECT_EQ(run.trace[8]["timestamp"], "2026-12-15T06:41:36Z");
}

TEST(ClaudeEventStream, WithoutATracePathNothingIsWritten) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // Runs inside an empty folder, so any file written to a relative default place would show up;
  // the old folder is restored before the checks.
  fs::current_path(dir.path());
  const StreamRun run = run_stream(fixture("claude-stream-json.stdout"));
  fs::current_path(cwd);
  EXPECT_FALSE(run.shown.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ClaudeEventStream, FileAccessPathAndPendingToolsAtTheEnd) {
  TempDir dir;
  const fs::path trace = dir / "t.jsonl";
  // Grep gets a result while Read never does, so Read is still open when the stream ends.
  const std::string stream = line(tool_use("g1", "Grep", {{"pattern", "relu"}, {"output_mode", "content"}})) +
                             line(tool_result("g1", "relu.py:1", false, Json::object())) +
                             line(tool_use("r1", "Read", {{"file_path", "/ws/relu.py"}, {"limit", 20}}));
  const StreamRun run = run_stream(stream, thinking("off"), trace);
  // The unanswered Read is closed at flush with an unknown status and 0ms.
  EXPECT_EQ(run.shown,
            "[tool:start] Grep\n  pattern: relu\n  output_mode: content\n\n"
            "[tool:end] Grep ok in 1250ms rc=unknown\n  result: relu.py:1\n\n"
            "[tool:start] Read\n  file_path: /ws/relu.py\n  limit: 20\n\n"
            "[tool:end] Read unknown in 0ms rc=unknown\n"
            "  result: tool result was not observed before stream end\n\n");
  ASSERT_EQ(run.trace.size(), 6u);
  EXPECT_EQ(run.trace[3]["type"], "file_access");
  EXPECT_EQ(run.trace[3]["file_path"], "relu");  // no file_path or path: the pattern
  // The last event is the end made for the unanswered Read: unknown status, medium confidence,
  // null return code, zero duration and no session id.
  const Json& closed = run.trace[5];
  EXPECT_EQ(closed["phase"], "end");
  EXPECT_EQ(closed["status"], "unknown");
  EXPECT_EQ(closed["confidence"], "medium");
  EXPECT_TRUE(closed["return_code"].is_null());
  EXPECT_EQ(closed["duration_ms"], 0);
  EXPECT_FALSE(closed.contains("session_id"));
}

TEST(ClaudeEventStream, RepeatedToolIdIsShownTwiceButTracedOnce) {
  TempDir dir;
  const fs::path trace = dir / "t.jsonl";
  const Json start = tool_use("t1", "Bash", {{"command", "ls"}});
  const StreamRun run =
      run_stream(line(start) + line(start) + line(tool_result("t1", "a", false, Json::object())), thinking("off"),
                 trace);
  const std::string block = "[tool:start] Bash\n  command: ls\n  kind: local_command\n\n";
  // The same start block appears twice in a row at the very beginning of the shown text.
  EXPECT_EQ(run.shown.find(block + block), 0u) << run.shown;
  std::size_t starts = 0;
  // Each true comparison adds 1, so this counts tool_call start events; one means the repeated id
  // was traced once.
  for (const Json& event : run.trace) starts += event["type"] == "tool_call" && event["phase"] == "start";
  EXPECT_EQ(starts, 1u);
}

TEST(ClaudeEventStream, ReturnCodeAndStatusOfToolResults) {
  struct Case {
    const char* name;
    std::string tool;
    Json content;
    bool is_error;
    Json result;
    std::string header;
  };
  // Where a return code comes from: a Bash success without one counts as 0, a Read success or a
  // failed command as unknown; text fields are trimmed, a field that does not parse falls through
  // to the next, stderr and content text are searched, an overflowing number gives none, and a
  // tool_use_result that is not an object is ignored.
  const Case cases[] = {
      {"command ok without a code is 0", "Bash", "done", false, Json::object(), "Bash ok in 1250ms rc=0"},
      {"read ok without a code is unknown", "Read", "text", false, Json::object(), "Read ok in 1250ms rc=unknown"},
      {"failed command without a code", "Bash", "boom", true, Json::object(), "Bash error in 1250ms rc=unknown"},
      {"result field as text", "Bash", "x", true, {{"return_code", " -3 "}}, "Bash error in 1250ms rc=-3"},
      {"a bad field falls through", "Bash", "x", true, {{"return_code", "abc"}, {"rc", 5}},
       "Bash error in 1250ms rc=5"},
      {"exit status in stderr", "Bash", "", true, {{"stderr", "make: exit status 2"}}, "Bash error in 1250ms rc=2"},
      {"a number beyond 64 bits is none", "Read", "Exit code 99999999999999999999", true, Json::object(),
       "Read error in 1250ms rc=unknown"},
      {"a numeric tool_use_result is ignored", "Bash", "Exit code 4", true, 17, "Bash error in 1250ms rc=4"},
  };
  for (const auto& c : cases) {
    // One tool use and its result per case; each duration is the fixed 1250ms.
    const std::string shown =
        run_stream(line(tool_use("t1", c.tool, {{"command", "x"}})) + line(tool_result("t1", c.content, c.is_error, c.result)),
                   thinking("off"))
            .shown;
    EXPECT_NE(shown.find("[tool:end] " + c.header + "\n"), std::string::npos) << c.name << "\n" << shown;
  }
}

TEST(ClaudeEventStream, ErrorLineOfAFailedResult) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"traceback ends in a KeyError", "Traceback (most recent call last):\n  File \"t.py\", line 1\nKeyError: 'shape'\n",
       "KeyError: 'shape'"},
      {"earlier pattern wins over earlier line", "usage: run.py [-h]\nValueError: bad shape\n", "ValueError: bad shape"},
      {"error: as a word takes the whole line", "  step 3: error: no such op  \n", "step 3: error: no such op"},
      {"KeyError without traceback", "KeyError: 'x'\n", std::nullopt},
      {"ub overflow", "kernel: UB Overflow detected at 0x10\n", "kernel: UB Overflow detected at 0x10"},
      {"exit code last", "Exit code 3\nsomething\n", "Exit code 3"},
      {"long line cut", "RuntimeError: " + std::string(600, 'z'),
       "RuntimeError: " + std::string(500 - 15 - 14, 'z') + " ... <truncated>"},
      {"nothing", "all good\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_error_line(c.text), c.error) << c.name;

  // In a block the error line comes from stderr, stdout and the content.
  const std::string shown =
      run_stream(line(tool_use("t1", "Bash", {{"command", "python t.py"}})) +
                     line(tool_result("t1", "ignored", true, {{"stdout", "usage: t.py\n"}, {"stderr", "FAIL: test_x"}})),
                 thinking("off"))
          .shown;
  // The error line is taken from stderr although the content says "ignored", and stdout and stderr
  // are both printed after it.
  EXPECT_NE(shown.find("rc=unknown\n  error: FAIL: test_x\n  stdout: usage: t.py\n  stderr: FAIL: test_x\n\n"),
            std::string::npos)
      << shown;
}

TEST(ClaudeEventStream, LongOutputsAreCut) {
  const std::string shown =
      run_stream(line(tool_use("t1", "Bash", {{"command", "yes"}})) +
                     line(tool_result("t1", "", false, {{"stdout", std::string(3000, 'y')}})),
                 thinking("off"))
          .shown;
  // 3000 bytes of stdout are cut to 1920, then a truncation line and a note on what was left out.
  EXPECT_NE(shown.find("  stdout excerpt:\n    " + std::string(1920, 'y') +
                       "\n    <truncated>\n  omitted: stdout truncated in show-output\n\n"),
            std::string::npos);
  // No run of 1921 y anywhere proves the cut holds in the whole text.
  EXPECT_EQ(shown.find(std::string(1921, 'y')), std::string::npos);
}

TEST(ClaudeEventStream, ThinkingModes) {
  // A thinking block with leading blanks and an empty line, then a redacted block with no readable
  // text.
  const std::string stream =
      line(assistant(Json::array({{{"type", "thinking"}, {"thinking", "  First line\n\nsecond line\n"}}}))) +
      line(assistant(Json::array({{{"type", "redacted_thinking"}, {"data", "opaque"}}})));
  const std::string redacted =
      "[think:full]\nClaude thinking block observed, but full content was not present in stdout.\n\n";
  const struct {
    const char* mode;
    std::string shown;
  } cases[] = {
      {"full", "[think:full]\nFirst line\n\nsecond line\n\n" + redacted},
      {" Excerpt ", "[think:excerpt]\nFirst line\n\nsecond line\n\n" + redacted},
      {"summary", "[think:summary]\nFirst line\nsummary: 2 non-empty lines, 23 characters\n\n" + redacted},
      {"PRESENCE",
       "[think:presence]\nClaude native thinking block observed; content omitted by "
       "OPFORGE_SHOW_OUTPUT_THINKING=presence.\n\n" +
           redacted},
      {"off", ""},
      {"loud", "[think:full]\nFirst line\n\nsecond line\n\n" + redacted},
  };
  for (const auto& c : cases) EXPECT_EQ(run_stream(stream, thinking(c.mode)).shown, c.shown) << c.mode;

  const std::string long_thinking =
      line(assistant(Json::array({{{"type", "thinking"}, {"thinking", std::string(2500, 't')}}})));
  // 2500 thinking bytes are cut to 1920 under excerpt.
  EXPECT_EQ(run_stream(long_thinking, thinking("excerpt")).shown,
            "[think:excerpt]\n" + std::string(1920, 't') +
                "\n<truncated>\nomitted: thinking truncated in show-output\n\n");
}

TEST(ClaudeEventStream, ThinkingModeFromTheRequestThenOurEnvironment) {
  const std::string stream = line(assistant(Json::array({{{"type", "text"}, {"text", "hi"}}})));
  // The process environment says off; a missing map and an empty map both fall back to it, while a
  // request that sets full wins and brings the notice.
  const ScopedEnv own(kShowOutputThinkingVariable, std::string("off"));
  EXPECT_EQ(run_stream(stream, std::nullopt).shown, "hi\n\n");
  EXPECT_EQ(run_stream(stream, EnvironmentMap{}).shown, "hi\n\n");
  EXPECT_EQ(run_stream(stream, thinking("full")).shown, "hi\n\n" + kNoThinking);
}

TEST(ClaudeEventStream, MissingThinkingNoticeOnlyAfterJsonEvents) {
  // Plain lines pass through unchanged with no notice; a single JSON event, even a hook notice, is
  // enough to bring the notice at the end.
  EXPECT_EQ(run_stream("plain output\nmore\n").shown, "plain output\nmore\n");
  EXPECT_EQ(run_stream(line({{"type", "system"}, {"subtype", "hook_started"}})).shown, kNoThinking);
}

TEST(ClaudeEventStream, InputOfTheWrongShapeNeverStopsTheStream) {
  const std::string failed = "[system] Failed to parse Claude stream-json line: ";
  // 60000 levels of nested arrays, far past what the JSON reader accepts, so the line is shown as
  // plain text.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::string deep_input =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{"x":)" + deep +
      "}}]}}\n";
  // Among the cases: a Unicode blank before an event is skipped, a numeric session id shows as
  // unknown, a numeric type is printed as written, assistant text content is trimmed while user
  // text content shows nothing, tool input that is a list shows as an empty object, and booleans
  // and nulls print as True and None.
  const struct {
    const char* name;
    std::string input;
    std::string shown;
  } cases[] = {
      {"not JSON", "partial {\"type\n", "partial {\"type\n"},
      {"JSON but not an object", "[1, 2]\n", "[1, 2]\n"},
      {"only Unicode blanks", "\u3000 \t\n", ""},
      {"event after a Unicode blank", "\u3000{\"type\":\"result\"}\n", "[result] unknown duration=0ms turns=0\n\n"},
      {"indented event with a carriage return", "   {\"type\":\"result\"}\r\n",
       "[result] unknown duration=0ms turns=0\n\n"},
      {"type not first, session id kept as written",
       R"({"session_id":"ABC","subtype":"init","type":"system"})", "[system] Claude session ABC\n\n"},
      {"init without an id", R"({"type":"system","subtype":"init","session_id":5})",
       "[system] Claude session unknown\n\n"},
      {"missing type", R"({"message":{}})", "[system] Skipped unsupported Claude stream-json event type: unknown\n\n"},
      {"other type", R"({"type":"stream_event"})",
       "[system] Skipped unsupported Claude stream-json event type: stream_event\n\n"},
      {"numeric type", R"({"type":7})", "[system] Skipped unsupported Claude stream-json event type: 7\n\n"},
      {"message is text", R"({"type":"assistant","message":"hello"})", failed + "message is string, not an object\n\n"},
      {"content is a number", R"({"type":"assistant","message":{"content":3}})",
       failed + "message content is number, not a list\n\n"},
      {"user content is an object", R"({"type":"user","message":{"content":{"a":1}}})",
       failed + "message content is object, not a list\n\n"},
      {"assistant content as text", R"({"type":"assistant","message":{"content":"  plain answer "}})",
       "plain answer\n\n"},
      {"user content as text", R"({"type":"user","message":{"content":"the prompt"}})", ""},
      {"blocks that are not objects", R"({"type":"assistant","message":{"content":[1,"x",null]}})", ""},
      {"input is a list", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":[1]}]}})",
       "[tool:start] Bash\n  input: {}\n\n"},
      {"nameless tool with values of every kind",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"n":1.5,"b":true,"z":null,"l":["é",{"k":1}],"e":"x"}}]}})",
       "[tool:start] unknown\n  n: 1.5\n  b: True\n  z: None\n  l: [\"é\",{\"k\":1}]\n\n"},
      {"result content as a list",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q","content":[{"type":"text","text":"one"},"two",{"type":"image"},7]}]}})",
       "[tool:end] unknown ok in 0ms rc=unknown\n  result excerpt:\n    one\n    two\n    {\"type\":\"image\"}\n\n"},
      {"failed model call",
       R"({"result":"API Error: 500 boom","is_error":true,"subtype":"success","duration_ms":12,"num_turns":1,"type":"result"})",
       "[result] success duration=12ms turns=1\n  error: API Error: 500 boom\n\n"},
      {"bare result", R"({"type":"result"})", "[result] unknown duration=0ms turns=0\n\n"},
      {"nested deeper than any reader accepts: text", deep_input, deep_input},
  };
  // Each case gets a fresh parser with thinking off and a clock returning "T", and parses one line
  // at a time with no trace.
  for (const auto& c : cases) {
    ClaudeJsonLineParser parser(std::nullopt, thinking("off"), "run-1", [] { return std::string("T"); });
    EXPECT_EQ(parser.parse_line(c.input), c.shown) << c.name;
    // The stream goes on after the line.
    EXPECT_EQ(parser.parse_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"next"}]}})"),
              "next\n\n")
        << c.name;
  }
}

TEST(ClaudeEventStream, ParseFailureIsTraced) {
  TempDir dir;
  const fs::path trace = dir / "t.jsonl";
  // A message that is a list fails to parse; the failure is the second event, after the one
  // written when the trace begins.
  const StreamRun run = run_stream(R"({"type":"user","message":[]})" "\n", thinking("off"), trace);
  ASSERT_EQ(run.trace.size(), 2u);
  EXPECT_EQ(run.trace[1]["code"], "claude_parse_error");
  EXPECT_EQ(run.trace[1]["detail"], "Failed to parse line: message is array, not an object");
}

TEST(ClaudeEventStream, InvalidUtf8AndHugeLines) {
  // Bytes that are not UTF-8 inside an event are read as replacement characters.
  const std::string bad = "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff b\"}]}}\n";
  // The 0xff byte comes out as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(run_stream(bad, thinking("off")).shown, "a\xEF\xBF\xBD b\n\n");

  // A line far beyond any event is passed through as it arrives rather than
  // held, and the next line is parsed again.
  ClaudeJsonOutputFilter filter(std::nullopt, thinking("off"), "run-1");
  const std::string piece(1024 * 1024, 'x');
  // A line that starts like an event is followed by 6 MiB of x with no newline; more than 4 MiB is
  // shown before the newline arrives, so the line is not buffered whole.
  std::size_t shown = filter.feed("{\"type\":\"", false).size();
  for (int i = 0; i < 6; ++i) shown += filter.feed(piece, false).size();
  EXPECT_GT(shown, 4u * 1024 * 1024);
  // "tail" ends the huge line and is shown raw, and the next line is parsed as an event again, its
  // text content "after" rendered as the answer.
  EXPECT_EQ(filter.feed("tail\n{\"type\":\"assistant\",\"message\":{\"content\":\"after\"}}\n", true),
            "tail\nafter\n\n");
}

TEST(ClaudeCommand, UnwrappingAndKinds) {
  const std::string ps = R"("C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe" -command )";
  // A double-quoted command after the PowerShell prefix is unwrapped and outer blanks are trimmed;
  // doubled quotes unwrap to the inner text.
  EXPECT_EQ(unwrap_claude_command("  " + ps + "\"Get-Content a.txt\"  "), "Get-Content a.txt");
  EXPECT_EQ(unwrap_claude_command(ps + "\"\"python x.py\"\""), "python x.py");
  // Single quotes and a bash -lc wrapper are left as written.
  EXPECT_EQ(unwrap_claude_command(ps + "'Get-Content a.txt'"), ps + "'Get-Content a.txt'");
  EXPECT_EQ(unwrap_claude_command("/bin/bash -lc 'ls'"), "/bin/bash -lc 'ls'");

  const struct {
    std::string command;
    std::string kind;
  } cases[] = {
      {"python run-bench.py --target user@host", "benchmark"},  // the Codex rules say remote_bench
      {"scp bench_relu.py host:/tmp", "benchmark"},
      {"python bench_relu.py && ssh npu1 ls", "remote_bench"},
      {"ssh -p 2222 npu1 ls", "remote_command"},
      {"/usr/bin/SSH", "remote_command"},
      {"scp a.py host:/tmp", "local_command"},
      {"pytest test_relu.py", "correctness_test"},
      {"msprof --output x", "profile"},
  };
  // An ssh call together with a bench script is remote_bench, scp of a bench file is benchmark,
  // plain scp is local, and an upper-case SSH path still counts as remote.
  for (const auto& c : cases) EXPECT_EQ(classify_claude_command_kind(c.command), c.kind) << c.command;
}

TEST(ClaudeToolResult, ReturnCodeSources) {
  // exit_code comes before rc and before the text.
  EXPECT_EQ(tool_result_return_code({{"exit_code", 2}, {"rc", 3}}, "Exit code 9"), 2);
  // A boolean return_code is skipped, so the code comes from the text, matched without case and
  // with its sign.
  EXPECT_EQ(tool_result_return_code({{"return_code", true}}, "failed: Exit Code -1"), -1);
  // Of two matches in the text the first is used.
  EXPECT_EQ(tool_result_return_code(Json::object(), "exit code 1 and exit status 2"), 1);
  EXPECT_EQ(tool_result_return_code(Json::object(), "exit status 7"), 7);
  // "myexit code" and "exit codes" both fail the match, so there is no code.
  EXPECT_EQ(tool_result_return_code(Json::object(), "myexit code 1, exit codes 2"), std::nullopt);
}

}  // namespace
}  // namespace opforge
