/*
 * Unit tests for the trace-event layer: finding the trace file from a request's environment,
 * naming summary and trace files, building the tool trace environment, shaping agent invocation
 * events, and appending compact JSON lines through append_trace_event, TraceLine and TraceWriter.
 * The append tests read the file back with lines_of and check that every line is whole. This holds
 * after a short write and when forked processes and threads write to the same file at once. Forked
 * writers report only through the file, so each parent check rests on what the file holds after
 * waitpid returns.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "opforge/skills/bundle.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_line.hpp"
#include "opforge/trace/trace_summary.hpp"
#include "opforge/trace/trace_writer.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;

// Splits at each newline and drops the separator. A final newline adds no empty entry, but
// trailing text with no newline is kept as its own entry, so a torn last line shows up. Empty
// lines between two newlines stay as empty strings: "a\n\n" gives {"a", ""} and "a\nb" gives {"a",
// "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // unterminated: a torn line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each case changes only extra_env. No map, a map without OPFORGE_OTEL_TRACE_PATH, and an empty
// value must all give no path. Only the last case writes, so the earlier existence checks run
// before the file can exist; a traced case placed earlier would make the later ones fail.
TEST(TraceEvents, RequestWithoutTracePathWritesNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<EnvironmentMap> env;
    bool traced;
  };
  const fs::path trace = dir / "logs" / "tool-traces.jsonl";
  const Case cases[] = {
      {"no extra environment", std::nullopt, false},
      {"variable missing", EnvironmentMap{{"OPFORGE_OTEL_RUN_ID", "r"}}, false},
      {"variable empty", EnvironmentMap{{"OPFORGE_OTEL_TRACE_PATH", ""}}, false},
      {"variable set", EnvironmentMap{{"OPFORGE_OTEL_TRACE_PATH", trace.string()}}, true},
  };
  for (const Case& c : cases) {
    AgentRequest request;
    request.extra_env = c.env;
    const auto path = trace_path_from_request(request);
    EXPECT_EQ(path.has_value(), c.traced) << c.name;
    // The event is appended in every case, so the untraced cases also show that appending with no
    // path leaves the file absent.
    append_trace_event(path, build_code_agent_event(request, {"codex"}, {}, {}, 0, nullptr, std::nullopt));
    // The logs directory does not exist beforehand, so the traced case also checks that appending
    // creates missing parent directories.
    EXPECT_EQ(fs::exists(trace), c.traced) << c.name;
  }
}

// A trace-*.jsonl name keeps its stem and gets .summary.json, so trace-baseline.jsonl gives
// trace-baseline.summary.json. Every other name tested falls back to summary.json in the same
// directory.
TEST(TraceEvents, FileLocations) {
  EXPECT_EQ(trace_summary_path("/w/opforge-logs/r/trace-baseline.jsonl"),
            fs::path("/w/opforge-logs/r/trace-baseline.summary.json"));
  EXPECT_EQ(trace_summary_path("/w/opforge-logs/r/tool-traces.jsonl"),
            fs::path("/w/opforge-logs/r/summary.json"));
  // Only the "trace-*.jsonl" shape gets a name of its own.
  EXPECT_EQ(trace_summary_path("/w/r/trace-x.json"), fs::path("/w/r/summary.json"));
  // The prefix must open the file name: my-trace-x.jsonl contains "trace-" but still falls back.
  EXPECT_EQ(trace_summary_path("/w/r/my-trace-x.jsonl"), fs::path("/w/r/summary.json"));
  // The run directory plus the fixed file name tool-traces.jsonl.
  EXPECT_EQ(tool_trace_path("/w/opforge-logs/r"), fs::path("/w/opforge-logs/r/tool-traces.jsonl"));
}

TEST(TraceEvents, ToolTraceEnvironment) {
  // With a run id given, the trace path is <workspace>/opforge-logs/<run id>/tool-traces.jsonl.
  // The environment keeps the caller's entries and adds the trace path, the run id and the
  // workspace root.
  const ToolTraceEnv given = build_tool_trace_env(EnvironmentMap{{"KEEP", "1"}}, "/ws",
                                                  std::string("convert-20260314-091502-000123"));
  EXPECT_EQ(given.run_id, "convert-20260314-091502-000123");
  EXPECT_EQ(given.trace_path,
            fs::path("/ws/opforge-logs/convert-20260314-091502-000123/tool-traces.jsonl"));
  const EnvironmentMap expected{
      {"KEEP", "1"},
      {"OPFORGE_OTEL_TRACE_PATH", "/ws/opforge-logs/convert-20260314-091502-000123/tool-traces.jsonl"},
      {"OPFORGE_OTEL_RUN_ID", "convert-20260314-091502-000123"},
      {"OPFORGE_WORKSPACE_ROOT", "/ws"}};
  EXPECT_EQ(given.env, expected);

  // With no base map and no run id, a run id is generated from the fourth argument followed by a
  // dash. Only that prefix and the path built from the generated id are checked, never the suffix.
  const ToolTraceEnv made = build_tool_trace_env(std::nullopt, "/ws", std::nullopt, "generate");
  EXPECT_TRUE(made.run_id.starts_with("generate-")) << made.run_id;
  EXPECT_EQ(made.trace_path, fs::path("/ws/opforge-logs") / made.run_id / "tool-traces.jsonl");
  // Just the three added variables, since there is no base map to copy.
  EXPECT_EQ(made.env.size(), 3U);
}

// Only the first argument equal to the prompt becomes <prompt>; a later equal one is kept. A
// command without the prompt is joined unchanged with spaces, and an empty command gives an empty
// string.
TEST(TraceEvents, SummarizeAgentCommandReplacesOnlyTheFirstPrompt) {
  EXPECT_EQ(summarize_agent_command({"codex", "exec", "do it", "--json", "do it"}, "do it"),
            "codex exec <prompt> --json do it");
  EXPECT_EQ(summarize_agent_command({"codex", "exec", "--json"}, "do it"), "codex exec --json");
  EXPECT_EQ(summarize_agent_command({}, "p"), "");
}

// Compares whole compact dumps, so key order and the presence or absence of optional keys are part
// of what is checked.
TEST(TraceEvents, AgentInvocationEvent) {
  AgentRequest request;
  request.command_kind = CommandKind::GEN_TEST;
  request.agent_name = "codex";
  request.prompt = "write tests";
  const std::vector<std::string> command{"codex", "exec", "write tests"};
  // A fixed UTC start and an end three seconds later. The expected start_time and end_time are
  // these instants at whole seconds with a Z suffix, and 3000 is passed as duration_ms to match.
  const SystemTime start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} +
                           std::chrono::hours{9} + std::chrono::minutes{15} + std::chrono::seconds{2};
  const SystemTime end = start + std::chrono::seconds{3};

  AgentResult ok;
  ok.session_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  AgentResult failed;
  failed.return_code = 3;
  AgentResult stalled;
  stalled.return_code = 1;
  stalled.stalled = true;

  const std::string head =
      R"({"schema_version":1,"type":"agent_invocation","phase":"end","start_time":"2026-03-14T09:15:02Z",)"
      R"("end_time":"2026-03-14T09:15:05Z","duration_ms":3000,)";
  // The summary shows the command with the prompt replaced, as summarize_agent_command produces
  // it.
  const std::string tail =
      R"("summary":"codex exec <prompt>",)";
  // GEN_TEST appears as "gen-test"; source and confidence are fixed for every runner event.
  const std::string kind = R"("command_kind":"gen-test","agent":"codex","source":"runner","confidence":"high")";
  struct Case {
    const AgentResult* result;
    std::optional<std::string> error;
    std::string expected;
  };
  // Status comes from the result. A zero return code gives ok and a nonzero one gives error.
  // stalled wins over its nonzero code. No result gives unknown with a null return_code, and an
  // error message gives error and adds an error key last. session_id appears only when set.
  const Case cases[] = {
      {&ok, std::nullopt,
       head + R"("status":"ok",)" + tail + R"("return_code":0,)" + kind +
           R"(,"session_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"},
      {&failed, std::nullopt, head + R"("status":"error",)" + tail + R"("return_code":3,)" + kind + "}"},
      {&stalled, std::nullopt, head + R"("status":"stalled",)" + tail + R"("return_code":1,)" + kind + "}"},
      {nullptr, std::nullopt, head + R"("status":"unknown",)" + tail + R"("return_code":null,)" + kind + "}"},
      {nullptr, std::string("no such file: codex"),
       head + R"("status":"error",)" + tail + R"("return_code":null,)" + kind +
           R"(,"error":"no such file: codex"})"},
  };
  DumpOptions compact;
  compact.compact = true;
  for (const Case& c : cases) {
    EXPECT_EQ(dumps(build_code_agent_event(request, command, start, end, 3000, c.result, c.error), compact),
              c.expected);
  }
}

// All three appends go to a path whose parent directories do not exist yet. The first carries its
// own timestamp, the second has none, and the third holds an invalid byte.
TEST(TraceEvents, AppendWritesCompactLinesAndAddsTimestamp) {
  TempDir dir;
  const fs::path trace = dir / "deep" / "run" / "tool-traces.jsonl";
  append_trace_event(trace, Json::parse(R"({"type": "edit", "path": "é/ü.py", "timestamp": "T"})"));
  append_trace_event(trace, Json::parse(R"({"type": "command", "n": [1, 2.5]})"));
  // Bytes that are not UTF-8 would make the line unreadable; they are replaced.
  append_trace_event(trace, Json{{"stdout_excerpt", std::string("ok\xff")}, {"timestamp", "T"}});

  const auto lines = lines_of(read_file(trace));
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], R"({"type":"edit","path":"é/ü.py","timestamp":"T"})");
  // A missing timestamp is added after the event's own keys.
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"command","n":[1,2.5],"timestamp":")")) << lines[1];
  const Json stamped = Json::parse(lines[1]);
  // The added stamp is checked only by shape: the length of a seconds-precision UTC stamp and a
  // trailing Z.
  EXPECT_EQ(stamped["timestamp"].get<std::string>().size(), std::string("2026-03-14T09:15:02Z").size());
  EXPECT_EQ(stamped["timestamp"].get<std::string>().back(), 'Z');
  // The lone 0xFF byte comes out as EF BF BD, the UTF-8 encoding of the Unicode replacement
  // character.
  EXPECT_EQ(lines[2], "{\"stdout_excerpt\":\"ok\xEF\xBF\xBD\",\"timestamp\":\"T\"}");
}

// Failure shows only in the return value; a throw would fail the test. A path under a regular file
// cannot be created, and an empty optional also returns false.
TEST(TraceEvents, UnwritableTraceLosesTheEventQuietly) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(append_trace_event(dir / "file" / "trace.jsonl", Json{{"type", "edit"}}));
  EXPECT_FALSE(append_trace_event(std::nullopt, Json{{"type", "edit"}}));
  // A plain path in the same directory still succeeds, so the two failures above come from their
  // paths.
  EXPECT_TRUE(append_trace_event(dir / "trace.jsonl", Json{{"type", "edit"}}));
}

// A short append (a full disk, here the file size limit) takes its fragment
// back out: the file still ends at a line boundary and the next event is a
// whole line of its own. The same for our writer and for the hooks' writer.
TEST(TraceEvents, ShortAppendLeavesTheFileAtALineBoundary) {
  // The same scenario runs for the C++ TraceWriter and for the Python hook's append_event, which
  // the child starts with execlp.
  const std::string python = python_interpreter();
  const std::string hooks = (testing::source_dir() / "hooks/codex").string();
  struct Writer {
    const char* name;
    std::function<void(const fs::path&, const Json&)> append;  // runs in a child
  };
  const Writer writers[] = {
      {"TraceWriter", [](const fs::path& path, const Json& event) { TraceWriter(path).append(event); }},
      {"hook append_event",
       [&](const fs::path& path, const Json& event) {
         // The hook directory, the trace path and the event text reach Python as sys.argv[1] to
         // [3]. -B stops bytecode files from being written into the hooks source directory on
         // import.
         const std::string code =
             "import json, sys\nsys.path.insert(0, sys.argv[1])\nimport pretooluse_guard\n"
             "pretooluse_guard.append_event(sys.argv[2], json.loads(sys.argv[3]))\n";
         const std::string text = event.dump();
         ::execlp(python.c_str(), python.c_str(), "-B", "-c", code.c_str(), hooks.c_str(),
                  path.c_str(), text.c_str(), static_cast<char*>(nullptr));
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path trace = dir / "tool-traces.jsonl";
    // One whole line first, so the limit set below falls ten bytes past a line boundary.
    ASSERT_TRUE(append_trace_event(trace, Json{{"n", 1}, {"timestamp", "T"}}));
    const std::string before = read_file(trace);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Room for ten more bytes: the next line is cut short.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Only the child is limited, so the parent's later appends are not. The 200-byte padding
      // makes the new line far longer than the ten bytes allowed.
      limit.rlim_cur = static_cast<rlim_t>(before.size() + 10);
      ::setrlimit(RLIMIT_FSIZE, &limit);
      writer.append(trace, Json{{"n", 2}, {"padding", std::string(200, 'x')}, {"timestamp", "T"}});
      ::_exit(0);
    }
    int status = 0;
    // The child's exit status is not checked; only the file contents count.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Byte for byte as before, so no fragment of the cut line is left.
    EXPECT_EQ(read_file(trace), before);
    ASSERT_TRUE(append_trace_event(trace, Json{{"n", 3}, {"timestamp", "T"}}));
    // Event 2 is gone entirely and event 3 starts on a line of its own.
    EXPECT_EQ(lines_of(read_file(trace)),
              (std::vector<std::string>{R"({"n":1,"timestamp":"T"})", R"({"n":3,"timestamp":"T"})"}));
  }
}

// A line built member by member reads exactly as the same event dumped from
// Json would, bytes that are not UTF-8 included.
TEST(TraceEvents, TraceLineMatchesTheDumpedEvent) {
  // Mixes a tab, quotes, a backslash, a control byte, multi-byte characters, a lone 0xFF and a
  // cut-off multi-byte sequence. This runs the escaping and replacement paths of both encoders on
  // one string.
  const std::string tricky = std::string("tab\t \"quoted\" back\\slash \x01 é ✓ bad\xff\xe3\x80 end");
  const Json nested = Json::parse(R"({"changes":[{"path":"a/é.py","kind":"add"}],"n":[1,2.5,null,true]})");
  TraceLine line;
  // add_null and an empty optional both write null, matching nullptr for none and absent on the
  // Json side.
  line.add("schema_version", 1).add("text", tricky).add_null("none").add("absent", std::optional<std::string>());
  line.add("present", std::optional<std::string>("x")).add_json("input", nested).add("timestamp", "T");
  // raw returns a member's already-encoded JSON text, and an empty string for a key never added.
  EXPECT_EQ(line.raw("schema_version"), "1");
  EXPECT_EQ(line.raw("present"), "\"x\"");
  EXPECT_EQ(line.raw("missing"), "");
  const Json same{{"schema_version", 1}, {"text", tricky}, {"none", nullptr}, {"absent", nullptr},
                  {"present", "x"},      {"input", nested}, {"timestamp", "T"}};
  // finish consumes the line and ends it with a newline; compact_trace_text gives the same text
  // without one.
  EXPECT_EQ(std::move(line).finish(), compact_trace_text(same) + "\n");

  // Without a stamp of its own the line gets one as it is finished.
  TraceLine unstamped;
  unstamped.add("type", "edit");
  // The result is checked only to parse and to carry a timestamp ending in Z.
  const Json read_back = Json::parse(std::move(unstamped).finish());
  EXPECT_EQ(read_back["timestamp"].get<std::string>().back(), 'Z');
}

// Buffered appends touch nothing on disk. The file and its run directory appear only on flush, and
// the destructor writes whatever was appended after the last flush.
TEST(TraceEvents, BufferedWriterHoldsLinesUntilFlushed) {
  TempDir dir;
  const fs::path trace = dir / "run" / "tool-traces.jsonl";
  {
    TraceWriter writer(trace, /*buffered=*/true);
    EXPECT_TRUE(writer.append(Json{{"n", 1}, {"timestamp", "T"}}));
    EXPECT_TRUE(writer.append(Json{{"n", 2}, {"timestamp", "T"}}));
    EXPECT_FALSE(fs::exists(trace));
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(lines_of(read_file(trace)), (std::vector<std::string>{R"({"n":1,"timestamp":"T"})",
                                                                     R"({"n":2,"timestamp":"T"})"}));
    EXPECT_TRUE(writer.append(Json{{"n", 3}, {"timestamp", "T"}}));
  }  // what is still held is written when the writer goes
  // The two lines flushed earlier plus the one the destructor wrote; a flush that wrote its lines
  // again would give more.
  EXPECT_EQ(lines_of(read_file(trace)).size(), 3U);
}

// Threads and separate processes append to one file without a lock, as the
// runner, the output filter and the hook scripts do; every line must come out
// whole, whatever its length, and so must a buffered writer's batch of lines.
TEST(TraceEvents, ConcurrentAppendsNeverInterleave) {
  TempDir dir;
  const fs::path trace = dir / "tool-traces.jsonl";
  // kWriters sets both start loops and the size of next_seq. Writer 5 is a thread and the only
  // buffered writer.
  constexpr int kWriters = 6;  // writers 0-1 are processes, the rest threads
  constexpr int kBufferedWriter = 5;
  constexpr int kEvents = 150;
  const auto write_events = [&](int writer) {
    // Every writer builds a buffered TraceWriter, but only writer 5 gives it the path; the others
    // hold one with no path and never use it.
    TraceWriter batches(writer == kBufferedWriter ? std::optional<fs::path>(trace) : std::nullopt, true);
    for (int i = 0; i < kEvents; ++i) {
      // Lines from a few bytes up to ~20 KB, so writes cross page sizes.
      const std::string payload(static_cast<std::size_t>((i * 977 + writer * 131) % 20000),
                                static_cast<char>('a' + writer));
      // A payload is one letter repeated, its length (i*977 + writer*131) % 20000. Writer 2 at i
      // 20 gets (19540 + 262) % 20000 = 19802 bytes, and writer 0 at i 0 gets an empty payload.
      const Json event{{"writer", writer}, {"seq", i}, {"payload", payload}};
      if (writer != kBufferedWriter) {
        append_trace_event(trace, event);
      } else {
        batches.append(event);
        // A flush after every fifth event writes batches of five lines, which must also land whole
        // and in order.
        if (i % 5 == 4) batches.flush();
      }
    }
  };
  std::vector<pid_t> children;
  // Both children are forked before any thread starts, so each copies a process with only the
  // test's own thread.
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      write_events(writer);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int writer = 2; writer < kWriters; ++writer) threads.emplace_back(write_events, writer);
  for (auto& thread : threads) thread.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal or exiting nonzero fails the test here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string text = read_file(trace);
  ASSERT_FALSE(text.empty());
  // The file ends in a newline, so no last line was left torn.
  EXPECT_EQ(text.back(), '\n');
  // The next sequence number expected from each writer, indexed by the event's writer field.
  std::vector<int> next_seq(kWriters, 0);
  std::size_t count = 0;
  for (const std::string& line : lines_of(text)) {
    const Json event = Json::parse(line);  // throws on a torn or glued line
    const int writer = event["writer"].get<int>();
    const int seq = event["seq"].get<int>();
    // Each writer's own events stay in its order.
    EXPECT_EQ(seq, next_seq[static_cast<std::size_t>(writer)]);
    next_seq[static_cast<std::size_t>(writer)] = seq + 1;
    const auto& payload = event["payload"].get_ref<const std::string&>();
    // A payload made only of its writer's letter shows no bytes from another writer landed inside
    // the line.
    EXPECT_EQ(payload.find_first_not_of(static_cast<char>('a' + writer)), std::string::npos);
    ++count;
  }
  // 6 writers times 150 events is 900 lines; together with the sequence check, none lost and none
  // duplicated.
  EXPECT_EQ(count, static_cast<std::size_t>(kWriters * kEvents));
}

}  // namespace
}  // namespace opforge
