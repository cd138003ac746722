// The run-eval MCP server in this process, driven over real HTTP, with the
// stand-in run-command script recording every child it starts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "opforge/core/environment.hpp"
#include "opforge/mcp/http_library.hpp"
#include "opforge/mcp/json_rpc.hpp"
#include "opforge/mcp/run_eval_server.hpp"
#include "support/mcp_test_client.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::HttpAsk;
using testing::McpTestClient;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // saved_ reads name_ in its initializer, which works because name_ is declared before saved_ and
  // so is built first.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), saved_(get_env(name_)) {
    set_env(name_, value);
  }
  // A variable that had no value before is unset rather than set to an empty string, so later
  // tests see the environment unchanged.
  ~ScopedEnv() {
    if (saved_) {
      set_env(name_, *saved_);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class RunEvalServerTest : public ::testing::Test {
 public:
  // app_root_ is initialized from root_, which works only because root_ is declared first.
  RunEvalServerTest()
      : app_root_(root_.path() / "app"),
        env_record_("OPFORGE_FAKE_RUN_RECORD", (root_ / "runs.jsonl").string()) {
    const fs::path scripts = app_root_ / "skills" / "triton-npu-run-eval" / "scripts";
    fs::create_directories(scripts);
    fs::copy_file(testing::source_dir() / "tests" / "fakes" / "run_eval" / "run-command.py",
                  scripts / "run-command.py");
    fs::create_directories(workspace());
  }

  // Defaults to two devices and a 60-second child limit. The 200 ms keep-alive interval is short
  // enough that a sub-second call on an event stream still emits a keep-alive. Port 0 lets the
  // server pick any free port, which tests read back through server_->port().
  void start(std::vector<std::string> devices = {"0", "1"}, Seconds limit = Seconds(60),
             bool served_only = false) {
    RunEvalServerOptions options;
    options.devices = std::move(devices);
    options.child_time_limit = limit;
    options.keep_alive_interval = std::chrono::milliseconds(200);
    options.served_only = served_only;
    // The server runs the script copied into this test's app tree.
    options.run_command_script = script();
    server_ = RunningHttpMcpServer::start(0, options);
  }

  [[nodiscard]] fs::path script() const {
    return app_root_ / "skills/triton-npu-run-eval/scripts/run-command.py";
  }
  [[nodiscard]] fs::path workspace() const { return root_.path() / "ws"; }
  // Every client made here addresses the same workspace directory created in the constructor.
  McpTestClient client() { return McpTestClient(server_->port(), workspace().string()); }

  // Start records (one per child) and end times by pid.
  struct Run {
    Json start;
    std::optional<double> end;
  };
  // Rereads runs.jsonl from the start on every call. A line with argv opens a Run, and any other
  // line sets the end time of each Run whose pid matches. A file that does not exist yet gives an
  // empty list, because the first getline fails.
  std::vector<Run> runs() const {
    std::vector<Run> found;
    std::ifstream in(root_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json entry = Json::parse(line);
      if (entry.contains("argv")) {
        found.push_back(Run{entry, std::nullopt});
      } else {
        for (Run& run : found) {
          if (run.start["pid"] == entry["pid"]) run.end = entry["end"].get<double>();
        }
      }
    }
    return found;
  }

  // The pid of the child that started last; a failure (not a crash) when
  // none has.
  pid_t last_started_pid() const {
    const std::vector<Run> found = runs();
    if (found.empty()) {
      ADD_FAILURE() << "no child has started";
      return 0;
    }
    // This is the start recorded last in the file, which under concurrent calls need not be the
    // caller's own call.
    return found.back().start["pid"].get<pid_t>();
  }

  // Waits until `count` children have started.
  void await_starts(std::size_t count) const {
    // Polls every 20 ms for up to 20 s. The ASSERT leaves only this helper, so the calling test
    // goes on even when the count was not reached.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (runs().size() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(runs().size(), count);
  }

  TempDir root_;
  fs::path app_root_;
  ScopedEnv env_record_;
  std::unique_ptr<RunningHttpMcpServer> server_;
};

// Builds a JSON-RPC 2.0 request; params default to an empty object.
Json rpc(const Json& id, const std::string& method, const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST_F(RunEvalServerTest, HandshakeListsTheSixToolsAndAnswersTheStartUpQuestions) {
  // Each initialize starts a new session, and every one must produce a non-empty session id.
  start();
  McpTestClient mcp = client();
  for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2025-11-25", "2025-11-25"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2025-06-18"}}) {
    const Json init = mcp.initialize(asked);
    EXPECT_EQ(init["result"]["protocolVersion"], answered);
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "opforge-run-eval");
    EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
    EXPECT_FALSE(mcp.session_id().empty());
  }
  // The checks below index tools by position: 0 is run-test-baseline, 4 is profile-report and 5 is
  // compare-perf.
  const Json tools = mcp.request("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"run-test-baseline", "run-test-optimize", "run-bench",
                                             "profile-bench", "profile-report", "compare-perf"}));
  EXPECT_EQ(tools[5]["description"],
            "Compare two existing perf artifacts and report latency regressions or improvements.");
  EXPECT_EQ(tools[5]["inputSchema"], Json::parse(R"({"type": "object", "properties": {
      "baseline": {"type": "string", "description": "Absolute path to the baseline perf artifact."},
      "compare": {"type": "string", "description": "Absolute path to the candidate perf artifact."},
      "skip_error": {"type": "boolean", "description": "Skip parse errors encountered while reading perf artifacts and continue comparing valid entries.", "default": false},
      "metric_source": {"type": "string", "description": "Metric source selection for the comparison view. Supported values: auto, kernel, total-op, all."}},
      "required": ["baseline", "compare"]})"));
  EXPECT_EQ(tools[4]["inputSchema"]["required"], Json::array({"profile_dir"}));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["top"]["type"], "integer");
  EXPECT_EQ(tools[0]["outputSchema"]["required"], Json::array({"return_code", "stdout", "stderr"}));

  EXPECT_EQ(mcp.request("ping")["result"], Json::object());
  EXPECT_EQ(mcp.request("resources/list")["result"], Json::parse(R"({"resources": []})"));
  EXPECT_EQ(mcp.request("resources/templates/list")["result"], Json::parse(R"({"resourceTemplates": []})"));
  EXPECT_EQ(mcp.request("prompts/list")["result"], Json::parse(R"({"prompts": []})"));
  // A method the server does not implement gets the JSON-RPC error -32601.
  EXPECT_EQ(mcp.request("sampling/whatever")["error"]["code"], -32601);
}

// Each case is a single raw HTTP exchange. The status is always checked, and the JSON-RPC error
// code is checked only where the case gives one.
TEST_F(RunEvalServerTest, RequestsThatAreNotPlainLocalJsonAreTurnedAway) {
  start();
  const std::string port = std::to_string(server_->port());
  const std::string ping = rpc(1, "ping").dump();
  struct Case {
    const char* name;
    HttpAsk ask;
    int status;
    std::optional<int> rpc_code;
  };
  // Defaults make a plain POST to /mcp with application/json, so each case states only what it
  // changes.
  const auto ask = [&](std::string method, std::string body, std::map<std::string, std::string> headers = {},
                       std::string content_type = "application/json", std::string target = "/mcp") {
    return HttpAsk{std::move(method), std::move(target), std::move(body), std::move(headers),
                   std::move(content_type)};
  };
  // A Host header must name loopback on the server's own port, and an Origin must be loopback,
  // which rules out "null". The content type must be application/json, with parameters allowed.
  // Only POST to /mcp is served. The oversize body puts 2 MiB (1 << 21) of spaces ahead of the
  // ping. A notification gets 202 with an empty body.
  const std::vector<Case> cases = {
      {"plain ping", ask("POST", ping), 200, std::nullopt},
      {"localhost host", ask("POST", ping, {{"Host", "localhost:" + port}}), 200, std::nullopt},
      {"loopback origin", ask("POST", ping, {{"Origin", "http://127.0.0.1:3000"}}), 200, std::nullopt},
      {"rebound host", ask("POST", ping, {{"Host", "evil.example:" + port}}), 403, std::nullopt},
      {"other port in host", ask("POST", ping, {{"Host", "127.0.0.1:1"}}), 403, std::nullopt},
      {"foreign origin", ask("POST", ping, {{"Origin", "http://evil.example"}}), 403, std::nullopt},
      {"null origin", ask("POST", ping, {{"Origin", "null"}}), 403, std::nullopt},
      {"text/plain", ask("POST", ping, {}, "text/plain"), 415, std::nullopt},
      {"json with charset", ask("POST", ping, {}, "application/json; charset=utf-8"), 200, std::nullopt},
      {"GET", ask("GET", ""), 405, std::nullopt},
      {"other path", ask("POST", ping, {}, "application/json", "/other"), 404, std::nullopt},
      {"malformed JSON", ask("POST", "{\"jsonrpc\": "), 400, -32700},
      {"batch", ask("POST", "[" + ping + "]"), 400, -32600},
      {"no jsonrpc field", ask("POST", R"({"id": 1, "method": "ping"})"), 400, -32600},
      {"unknown session", ask("POST", ping, {{"Mcp-Session-Id", "nope"}}), 404, -32001},
      {"body over 1 MiB", ask("POST", std::string(std::size_t{1} << 21U, ' ') + ping), 413, std::nullopt},
      {"notification", ask("POST", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"), 202,
       std::nullopt},
  };
  for (const Case& entry : cases) {
    const HttpAnswer answer = testing::http_exchange(server_->port(), entry.ask);
    EXPECT_EQ(answer.status, entry.status) << entry.name << ": " << answer.body;
    if (entry.rpc_code) EXPECT_EQ(answer.message()["error"]["code"], *entry.rpc_code) << entry.name;
    if (entry.status == 202) EXPECT_EQ(answer.body, "") << entry.name;
  }
  // No CORS: a page may not read our answers.
  httplib::Client raw("127.0.0.1", server_->port());
  // Even a loopback origin, which is accepted above, gets no Access-Control-Allow-Origin header.
  const auto answer = raw.Post("/mcp", {{"Origin", "http://localhost:5173"}}, ping, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
}

TEST_F(RunEvalServerTest, ParametersBecomeArgumentsInTheToolsOrder) {
  start();
  McpTestClient mcp = client();
  mcp.initialize();
  struct Case {
    std::string tool;
    Json arguments;
    std::vector<std::string> argv;
  };
  // The order of the arguments does not matter, because argv follows each tool's own parameter
  // order. A false skip_error adds no flag, and a true one adds the bare --skip-error.
  const std::vector<Case> cases = {
      {"run-test-optimize",
       Json{{"remote_workdir", "/r"},
            {"remote", "h"},
            {"test_mode", "differential"},
            {"ref_result", "x.pt"},
            {"ref_operator_file", "ref.py"},
            {"operator_file", "op.py"},
            {"test_file", "t.py"}},
       {"run-test-optimize", "--test-file", "t.py", "--operator-file", "op.py", "--test-mode", "differential",
        "--ref-result", "x.pt", "--ref-operator-file", "ref.py", "--remote", "h", "--remote-workdir", "/r"}},
      {"profile-bench",
       Json{{"bench_file", "b.py"}, {"operator_file", "op2.py"}, {"target_op", "add"}, {"case_id", "3"}},
       {"profile-bench", "--bench-file", "b.py", "--operator-file", "op2.py", "--case-id", "3", "--target-op",
        "add"}},
      {"profile-report",
       Json{{"profile_dir", "/p"}, {"top", 5}, {"format", "md"}},
       {"profile-report", "--profile-dir", "/p", "--format", "md", "--top", "5"}},
      {"compare-perf",
       Json{{"baseline", "a"}, {"compare", "b"}, {"skip_error", false}},
       {"compare-perf", "--baseline", "a", "--compare", "b"}},
      {"compare-perf",
       Json{{"baseline", "a"}, {"compare", "b"}, {"skip_error", true}, {"metric_source", "kernel"}},
       {"compare-perf", "--baseline", "a", "--compare", "b", "--skip-error", "--metric-source", "kernel"}},
  };
  // Each call adds exactly one start record, so the i-th call is the last entry, and every child
  // runs with the workspace as its working directory.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json result = testing::structured_result(mcp.call(cases[i].tool, cases[i].arguments));
    EXPECT_EQ(result["return_code"], 0) << cases[i].tool;
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), i + 1);
    EXPECT_EQ(recorded.back().start["argv"].get<std::vector<std::string>>(), cases[i].argv) << cases[i].tool;
    EXPECT_EQ(recorded.back().start["cwd"], workspace().string());
  }
}

TEST_F(RunEvalServerTest, ResultCarriesOutputMarkersAndTheFailure) {
  start();
  McpTestClient mcp = client();
  mcp.initialize();
  // The expectations below show that the later Perf file marker wins with its surrounding spaces
  // trimmed. A nonzero exit is still a normal result carrying an error field, not isError.
  const HttpAnswer answer =
      mcp.call("run-bench",
               Json{{"bench_file", "marker=Perf file:/w/old.json,marker=Perf file:  /w/perf.json  ,exit=3"},
                    {"operator_file", "marker=Remote workspace:/tmp/rw,badutf8"}});
  const Json message = answer.message();
  EXPECT_FALSE(message["result"].contains("isError"));
  const Json result = message["result"]["structuredContent"];
  EXPECT_EQ(result["return_code"], 3);
  EXPECT_EQ(result["perf_path"], "/w/perf.json");
  EXPECT_EQ(result["remote_workspace"], "/tmp/rw");
  EXPECT_FALSE(result.contains("archived_result"));
  EXPECT_EQ(result["error"], "run-bench failed with return code 3");
  // Invalid bytes in the child's output come back replaced, so stdout and stderr stay valid JSON
  // strings.
  EXPECT_NE(result["stdout"].get<std::string>().find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"),
            std::string::npos);
  EXPECT_NE(result["stderr"].get<std::string>().find("\xEF\xBF\xBD broken"), std::string::npos);
  // The text content is exactly the compact JSON of structuredContent.
  EXPECT_EQ(message["result"]["content"][0]["text"], compact_json(result));
}

TEST_F(RunEvalServerTest, FloodedOutputKeepsBothEndsAndStillFindsLateMarkers) {
  start();
  McpTestClient mcp = client();
  mcp.initialize();
  // 20 MiB of output is sent. Between 8 MiB (8 << 20) and 9 MiB of it must be kept, made up of the
  // head, a note of the bytes left out, and the tail with the final marker line.
  const std::size_t flood = std::size_t{20} << 20U;
  const Json result =
      testing::structured_result(mcp.call("run-bench", Json{{"bench_file", "flood=" + std::to_string(flood)},
                                                            {"operator_file", "marker=Perf file:/late"}}));
  const std::string out = result["stdout"];
  EXPECT_LT(out.size(), std::size_t{9} << 20U);
  EXPECT_GT(out.size(), std::size_t{8} << 20U);
  EXPECT_EQ(out.rfind("run-command", 0), 0U);
  EXPECT_NE(out.find("bytes of output left out"), std::string::npos);
  EXPECT_NE(out.find("Perf file: /late"), std::string::npos);  // the last line is in the kept tail
  EXPECT_EQ(result["perf_path"], "/late");
}

// Every check runs before any child is started. The workspace must be present, absolute and a
// directory, and the arguments must be required, typed, free of NUL bytes and known. Each failure
// comes back as result.isError with the message as text.
TEST_F(RunEvalServerTest, BadInputIsAToolErrorAndStartsNothing) {
  start();
  write_file(workspace() / "file.txt", "");
  struct Case {
    const char* name;
    std::string workspace;
    std::string tool;
    Json arguments;
    std::string message;
  };
  const std::string ws = workspace().string();
  const Json bench{{"bench_file", "b"}, {"operator_file", "o"}};
  // Each case uses its own client, so a missing or relative workspace is checked without affecting
  // the others.
  const std::vector<Case> cases = {
      {"no workspace", "", "run-bench", bench,
       "workspace query parameter is required for run-eval MCP requests."},
      {"relative", "rel/ws", "run-bench", bench,
       "workspace query parameter must be an absolute path: rel/ws"},
      {"a file", ws + "/file.txt", "run-bench", bench,
       "workspace query parameter must name an existing directory: " + ws + "/file.txt"},
      {"missing required", ws, "run-bench", Json{{"bench_file", "b"}},
       "missing required argument for run-bench: operator_file"},
      {"wrong type", ws, "profile-report", Json{{"profile_dir", "/p"}, {"top", "5"}},
       "top must be an integer"},
      {"NUL byte", ws, "compare-perf", Json{{"baseline", std::string("a\0b", 3)}, {"compare", "c"}},
       "baseline must not contain a NUL byte"},
      {"unknown argument", ws, "compare-perf", Json{{"baseline", "a"}, {"compare", "c"}, {"extra", 1}},
       "unexpected argument for compare-perf: extra"},
  };
  for (const Case& entry : cases) {
    McpTestClient mcp(server_->port(), entry.workspace);
    const Json result = mcp.call(entry.tool, entry.arguments).message()["result"];
    EXPECT_EQ(result["isError"], true) << entry.name;
    EXPECT_EQ(result["content"][0]["text"], entry.message) << entry.name;
  }
  EXPECT_TRUE(runs().empty());
  McpTestClient mcp = client();
  // An unknown tool name is a JSON-RPC error, -32602, rather than a tool error.
  EXPECT_EQ(mcp.call("no-such-tool", Json::object()).message()["error"]["code"], -32602);

  // A missing script is a tool error too.
  fs::remove(script());
  const Json missing =
      mcp.call("compare-perf", Json{{"baseline", "a"}, {"compare", "c"}}).message()["result"];
  EXPECT_EQ(missing["content"][0]["text"], "Skill script does not exist: " + script().string());
}

// The 0.7 s call outlasts the 200 ms keep-alive interval, so the event-stream body starts with a
// keep-alive comment before the message event. Without event_stream, the same kind of call answers
// as plain JSON.
TEST_F(RunEvalServerTest, EventStreamAnswerKeepsTheConnectionAliveWhileTheCallRuns) {
  start();
  McpTestClient mcp = client();
  mcp.initialize();
  const HttpAnswer answer =
      mcp.call("run-bench", Json{{"bench_file", "sleep=0.7"}, {"operator_file", "o"}}, /*event_stream=*/true);
  EXPECT_EQ(answer.content_type.rfind("text/event-stream", 0), 0U) << answer.content_type;
  EXPECT_EQ(answer.body.rfind(": keep-alive\n\n", 0), 0U) << answer.body;
  EXPECT_NE(answer.body.find("event: message\ndata: "), std::string::npos);
  EXPECT_EQ(answer.message()["id"], 7);
  EXPECT_EQ(testing::structured_result(answer)["return_code"], 0);

  const HttpAnswer plain = mcp.call("run-bench", Json{{"bench_file", "sleep=0.5"}, {"operator_file", "o"}});
  EXPECT_EQ(plain.content_type.rfind("application/json", 0), 0U) << plain.content_type;
  EXPECT_EQ(testing::structured_result(plain)["return_code"], 0);
}

// Whether any two finished runs on one device overlapped in time.
bool device_shared(const std::vector<RunEvalServerTest::Run>& runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      if (runs[i].start["device"] != runs[j].start["device"]) continue;
      const double a0 = runs[i].start["start"], b0 = runs[j].start["start"];
      const double a1 = runs[i].end.value_or(1e18), b1 = runs[j].end.value_or(1e18);
      if (a0 < b1 && b0 < a1) return true;
    }
  }
  return false;
}

// Six two-second run-bench calls on two devices must queue for a device. compare-perf leases no
// device, so it must start before the first leased run ends.
TEST_F(RunEvalServerTest, LeasingCallsNeverShareADeviceAndNonLeasingOnesNeverWait) {
  start({"0", "1"});
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      McpTestClient mcp = client();
      return testing::structured_result(mcp.call(
          "run-bench", Json{{"bench_file", "sleep=2"}, {"operator_file", "op" + std::to_string(i) + ".py"}}));
    }));
  }
  // Waits until both devices are taken, so the quick call is made while every device is busy.
  await_starts(2);
  // Both devices are busy: a non-leasing tool still runs, before either frees.
  McpTestClient quick = client();
  EXPECT_EQ(testing::structured_result(
                quick.call("compare-perf", Json{{"baseline", "a"}, {"compare", "b"}}))["return_code"],
            0);
  for (auto& call : calls) EXPECT_EQ(call.get()["return_code"], 0);

  const std::vector<Run> all = runs();
  std::vector<Run> leased;
  for (const Run& run : all) {
    if (run.start["argv"][0] == "run-bench") leased.push_back(run);
  }
  ASSERT_EQ(leased.size(), 6U);
  EXPECT_FALSE(device_shared(leased));
  double first_free = 1e18;
  for (const Run& run : leased) first_free = std::min(first_free, run.end.value_or(1e18));
  const auto quick_run = std::find_if(all.begin(), all.end(),
                                      [](const Run& run) { return run.start["argv"][0] == "compare-perf"; });
  ASSERT_NE(quick_run, all.end());
  // A start time earlier than every leased end shows that the non-leasing call waited for no
  // device.
  EXPECT_LT(quick_run->start["start"].get<double>(), first_free);
  std::set<std::string> devices;
  for (const Run& run : leased) devices.insert(run.start["device"].get<std::string>());
  // Both devices must have been used, so leasing spreads the calls out rather than keeping one
  // device.
  EXPECT_EQ(devices, (std::set<std::string>{"0", "1"}));
}

// On one device, four calls spaced 250 ms apart must start in arrival order. argv[2] is the
// test_file value, and its first six characters carry the label: "first,sleep=0.5" gives "first,"
// and "second,sleep=0.5" gives "second".
TEST_F(RunEvalServerTest, WaitersGetTheDeviceInArrivalOrderAndOneOperatorRunsAtATime) {
  start({"0"});
  std::vector<std::future<HttpAnswer>> calls;
  const auto launch = [&](const std::string& label, const std::string& operator_file) {
    calls.push_back(std::async(std::launch::async, [this, label, operator_file] {
      McpTestClient mcp = client();
      return mcp.call("run-test-baseline",
                      Json{{"test_file", label + ",sleep=0.5"}, {"operator_file", operator_file}});
    }));
    // Long enough for the call to reach the queue before the next arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  };
  for (const char* label : {"first", "second", "third", "fourth"}) launch(label, std::string(label) + ".py");
  for (auto& call : calls) EXPECT_EQ(testing::structured_result(call.get())["return_code"], 0);
  std::vector<std::string> order;
  for (const Run& run : runs()) order.push_back(run.start["argv"][2].get<std::string>().substr(0, 6));
  EXPECT_EQ(order, (std::vector<std::string>{"first,", "second", "third,", "fourth"}));
  EXPECT_FALSE(device_shared(runs()));

  // Two devices, one operator: the calls still run one after the other.
  server_->close();
  fs::remove(root_ / "runs.jsonl");
  start({"0", "1"});
  calls.clear();
  // All three calls name shared.py, so even with a free second device each must start at or after
  // the previous one ended.
  for (int i = 0; i < 3; ++i) launch("same" + std::to_string(i), "shared.py");
  for (auto& call : calls) call.get();
  const auto same = runs();
  ASSERT_EQ(same.size(), 3U);
  for (std::size_t i = 1; i < same.size(); ++i)
    EXPECT_GE(same[i].start["start"].get<double>(), *same[i - 1].end);
}

// Opens a connection, sends a tools/call and closes it without reading.
void post_and_drop(int port, const std::string& target, const Json& message,
                   std::chrono::milliseconds keep_open) {
  // A raw socket lets the client close the connection without reading any answer. keep_open holds
  // the connection long enough for the server to start the child before the close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string body = message.dump();
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // send must accept the whole request in one call, or the assertion fails.
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(keep_open);
  ::close(fd);
}

// After each way a call can end, the device must come back: a time limit, a failing exit, a
// cancellation, a disconnect and a cancellation while queued. A quick call finishing in under 6 s
// shows it, and that is less than the 8 s limit.
TEST_F(RunEvalServerTest, TheDeviceComesBackAfterCrashCancelTimeoutAndDisconnect) {
  // The limit leaves a loaded machine time to start Python; a device held
  // until some child's limit ended it would make the next call take longer
  // than the bound below.
  constexpr auto kLimit = Seconds(8);
  start({"0"}, kLimit);
  McpTestClient mcp = client();
  mcp.initialize();
  const auto next_call_gets_the_device = [&](const char* after) {
    const auto before = Clock::now();
    const Json result =
        testing::structured_result(mcp.call("run-bench", Json{{"bench_file", "ok"}, {"operator_file", "o"}}));
    EXPECT_EQ(result.value("return_code", Json()), 0) << after;
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(6)) << after;
  };

  // Crash: the child dies of a signal.
  const Json crashed = testing::structured_result(
      mcp.call("run-bench", Json{{"bench_file", "exit=0"}, {"operator_file", "o,hang"}}, false, 1));
  EXPECT_EQ(crashed.value("return_code", Json()), 124);  // ignored SIGTERM, so the time limit ended it
  EXPECT_NE(crashed.value("stderr", "").find("exceeded its time limit of 8 s"), std::string::npos);
  // The timed-out child must no longer exist as a process.
  EXPECT_TRUE(testing::process_gone(last_started_pid()));
  next_call_gets_the_device("timeout");

  const Json failed = testing::structured_result(
      mcp.call("run-bench", Json{{"bench_file", "exit=139"}, {"operator_file", "o"}}));
  // Exit 139 is reported only as a return code in error, like any other failure.
  EXPECT_EQ(failed.value("error", ""), "run-bench failed with return code 139");
  next_call_gets_the_device("failure");

  // Cancellation: the call is dropped, its child ended, no answer is sent.
  const std::size_t started = runs().size() + 1;
  auto cancelled = std::async(std::launch::async, [&] {
    return mcp.call("run-bench", Json{{"bench_file", "sleep=30"}, {"operator_file", "o"}}, true, "c-1");
  });
  await_starts(started);
  // The cancellation names c-1, the request id given to the call above.
  mcp.notify("notifications/cancelled", Json{{"requestId", "c-1"}, {"reason", "test"}});
  const HttpAnswer silent = cancelled.get();
  EXPECT_EQ(silent.body.find("event: message"), std::string::npos) << silent.body;
  EXPECT_TRUE(testing::process_gone(last_started_pid()));
  // The cancelled child must have left no end record.
  EXPECT_FALSE(!runs().empty() && runs().back().end);
  next_call_gets_the_device("cancel");

  // Disconnect: the client goes away mid-call.
  const std::size_t dropped = runs().size() + 1;
  // The connection is held for 1.5 s, long enough for the child to start before the client goes
  // away.
  post_and_drop(
      server_->port(), mcp.target(),
      rpc(99, "tools/call",
          {{"name", "run-bench"}, {"arguments", {{"bench_file", "sleep=30"}, {"operator_file", "o"}}}}),
      std::chrono::milliseconds(1500));
  await_starts(dropped);
  EXPECT_TRUE(testing::process_gone(last_started_pid()));
  next_call_gets_the_device("disconnect");

  // A queued call that is cancelled leaves the queue without running.
  const std::size_t held = runs().size() + 1;
  // A second client's four-second call holds the single device while the queued call waits.
  auto holder = std::async(std::launch::async, [&] {
    McpTestClient other = client();
    return other.call("run-bench", Json{{"bench_file", "sleep=4"}, {"operator_file", "held"}});
  });
  await_starts(held);
  const std::size_t before_queued = runs().size();
  auto queued = std::async(std::launch::async, [&] {
    return mcp.call("run-bench", Json{{"bench_file", "queued"}, {"operator_file", "o"}}, false, "q-1");
  });
  // A cancellation that arrives before the server has the call is ignored,
  // so it is repeated until the call ends; the holder keeps the device
  // meanwhile.
  do {
    // Notifications are sent every 100 ms until the queued call returns.
    mcp.notify("notifications/cancelled", Json{{"requestId", "q-1"}});
  } while (queued.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  queued.get();
  holder.get();
  // No new start record means the cancelled queued call never ran.
  EXPECT_EQ(runs().size(), before_queued);
  next_call_gets_the_device("queued cancel");
}

// DELETE with the session id ends that session's running call and its child. A second DELETE finds
// no session and gets 404.
TEST_F(RunEvalServerTest, DeletingTheSessionEndsItsCallsAndClosingEndsTheRest) {
  start({"0"});
  McpTestClient mcp = client();
  mcp.initialize();
  auto running = std::async(std::launch::async, [&] {
    return mcp.call("run-bench", Json{{"bench_file", "sleep=30"}, {"operator_file", "o"}}, true);
  });
  await_starts(1);
  HttpAsk ask{"DELETE", "/mcp", "", {{"Mcp-Session-Id", mcp.session_id()}}, ""};
  EXPECT_EQ(testing::http_exchange(server_->port(), ask).status, 200);
  running.get();
  EXPECT_TRUE(testing::process_gone(last_started_pid()));
  EXPECT_EQ(testing::http_exchange(server_->port(), ask).status, 404);

  // Closing: one call running, one waiting for the device.
  std::vector<std::future<HttpAnswer>> calls;
  // Two hanging calls on one device: one runs and the other waits. close must return within 5 s,
  // end the running child and never start the waiting call.
  for (const char* op : {"a", "b"}) {
    calls.push_back(std::async(std::launch::async, [this, op] {
      McpTestClient other = client();
      return other.call("run-bench", Json{{"bench_file", "hang"}, {"operator_file", op}});
    }));
  }
  // The count includes the run from the deleted session, so this returns once one of the two new
  // calls has started.
  await_starts(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = Clock::now();
  server_->close();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  for (auto& call : calls) call.get();
  for (const Run& run : runs()) EXPECT_TRUE(testing::process_gone(run.start["pid"].get<pid_t>()));
  // Two in all: the deleted session's run and the one call that got the device.
  EXPECT_EQ(runs().size(), 2U);  // the waiting call never started
}

TEST_F(RunEvalServerTest, ChildrenHoldNoConnectionOfTheServer) {
  start();
  McpTestClient mcp = client();
  mcp.initialize();
  testing::structured_result(mcp.call("run-bench", Json{{"bench_file", "b"}, {"operator_file", "o"}}));
  // The fake lists the child's open descriptors. None may be a socket, so a child cannot hold one
  // of the server's connections.
  const Json fds = runs().at(0).start["fds"];
  for (const Json& fd : fds)
    EXPECT_EQ(fd["target"].get<std::string>().rfind("socket:", 0), std::string::npos) << fd.dump();
}

// With served_only, a workspace not registered with the server is refused. Path arguments must
// resolve inside the workspace, so a symlink leading out and an absolute outside path are both
// refused before any child starts. A relative path and an absolute path inside both pass.
TEST_F(RunEvalServerTest, AManagedServerServesOnlyItsWorkspacesAndPathsInsideThem) {
  start({"0"}, Seconds(60), /*served_only=*/true);
  const fs::path other = root_.path() / "other";
  fs::create_directories(other);
  fs::create_symlink(other, workspace() / "escape");
  write_file(workspace() / "op.py", "");
  const std::string url = server_->url_for_workspace(workspace());
  // The server's URL for a workspace is the same one build_mcp_url makes from its port.
  EXPECT_EQ(url, build_mcp_url(server_->port(), workspace()));

  McpTestClient stranger(server_->port(), other.string());
  EXPECT_EQ(stranger.call("compare-perf", Json{{"baseline", "a"}, {"compare", "b"}})
                .message()["result"]["content"][0]["text"],
            "workspace is not served by this run-eval MCP server: " + other.string());

  McpTestClient mcp = client();
  const std::string ws = workspace().string();
  const auto text_of = [&](const Json& arguments) {
    return mcp.call("run-bench", arguments).message()["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(text_of(Json{{"bench_file", ws + "/escape/b.py"}, {"operator_file", "op.py"}}),
            "bench_file must name a path inside the workspace " + ws + ": " + ws + "/escape/b.py");
  EXPECT_EQ(text_of(Json{{"bench_file", "b.py"}, {"operator_file", "/etc/passwd"}}),
            "operator_file must name a path inside the workspace " + ws + ": /etc/passwd");
  EXPECT_TRUE(runs().empty());
  const Json inside = testing::structured_result(
      mcp.call("run-bench", Json{{"bench_file", "b.py"}, {"operator_file", ws + "/op.py"}}));
  EXPECT_EQ(inside["return_code"], 0);
}

TEST(RunEvalServerUrlTest, WorkspaceUrlsEncodeEverythingButSlashes) {
  // The space and the non-ASCII letter are percent-encoded byte by byte, while slashes stay
  // literal.
  EXPECT_EQ(build_mcp_url(8123, "/abs/work space/ä"),
            "http://127.0.0.1:8123/mcp?workspace=/abs/work%20space/%C3%A4");
}

}  // namespace
}  // namespace opforge
