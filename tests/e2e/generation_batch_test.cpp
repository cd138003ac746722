// convert-batch and gen-eval-batch through the binary with the fake codex:
// several workspaces at once on the NPU slot pool, the prefixed live output,
// the report and exit status, Ctrl-C, and one MCP server for a whole batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <thread>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "support/loopback_port.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// Written as each workspace's operator file and as every file the agent's write steps create, so
// converted and generated outputs exist and hold real Python.
const std::string kRelu = "def relu(values):\n    return [max(v, 0.0) for v in values]\n";

using testing::port_open;

// Splits with getline, so a trailing newline adds no empty last entry and an empty text gives no
// lines; the live-output check sees only real lines this way.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// One scenario step that makes the fake agent write kRelu to `path`, taken relative to the agent's
// working directory, which is how a convert or gen-eval output comes to exist.
Json write_step(const std::string& path) {
  return {{"action", "write_file"}, {"path", path}, {"text", kRelu}};
}

// Each test gets a fresh temporary directory holding the batch root and the fake agent's records;
// every workspace is a direct subdirectory of root(), one per operator.
class GenerationBatchTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path root() const { return dir_ / "batch"; }

  // A workspace given two .py files is the ambiguous case the batch reports as multiple candidate
  // operator files; the default single relu.py makes a normal workspace.
  fs::path add_workspace(const std::string& name, const std::vector<std::string>& files = {"relu.py"}) const {
    const fs::path workspace = root() / name;
    fs::create_directories(workspace);
    for (const auto& file : files) write_file(workspace / file, kRelu);
    return workspace;
  }

  // Starts from the fake agent's environment, then lays the test's own variables over it, so a
  // test value replaces an agent value of the same name.
  [[nodiscard]] testing::RunOptions options(const std::map<std::string, std::string>& env) const {
    testing::RunOptions run_options;
    run_options.env = agent_.env();
    for (const auto& [name, value] : env) run_options.env[name] = value;
    // Each device setting the test does not set is removed from the inherited environment, so a
    // value in the caller's shell can't change the slot count; e.g. passing only the device list
    // still unsets the workers-per-device variable.
    for (const char* name : {"OPFORGE_BATCH_NPU_DEVICES", "OPFORGE_BATCH_WORKERS_PER_NPU"}) {
      if (env.count(name) == 0) run_options.unset.emplace_back(name);
    }
    // Generous limit: one batch runs several agents, each with its own interpreter start.
    run_options.timeout_seconds = 120;
    return run_options;
  }

  CommandResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    return testing::run_opforge(args, options(env));
  }

  // One record per agent launch, written by the fake agent; an empty list means no agent started.
  [[nodiscard]] std::vector<Json> invocations() const { return agent_.records("invocation"); }

  // No workspace kept anything of a run but the agent's output.
  void expect_no_staging_left() const {
    // Looks one level below root(), where each workspace lives, for the agent's staging directory.
    for (const auto& entry : fs::directory_iterator(root())) {
      EXPECT_FALSE(fs::exists(entry.path() / ".codex")) << entry.path();
    }
  }

  // dir_ is declared before agent_ so it is built first; agent_ takes dir_'s path in its
  // initializer.
  testing::TempDir dir_;
  testing::FakeAgentSetup agent_{dir_.path()};
};

TEST_F(GenerationBatchTest, SlotsAreNeverSharedBeyondTheSettingAndEveryLineStaysWhole) {
  // Eight good workspaces plus one that fails selection make nine, more than the four slots, so
  // workers must wait for and reuse slots.
  for (int i = 0; i < 8; ++i) add_workspace("ws-" + std::to_string(i));
  add_workspace("ws-bad", {"a.py", "b.py"});
  // Each agent marks its start, replays the JSON fixture in 5-byte chunks with pauses so lines
  // arrive split, sleeps 0.3 s so agents overlap, writes the output and marks its end.
  agent_.set_scenario(
      {{"steps", Json::array({{{"action", "mark"}, {"label", "start"}},
                              {{"action", "replay"}, {"fixture", "codex-exec-json.stdout"}, {"chunk_bytes", 5},
                               {"pause", 0.001}},
                              {{"action", "sleep"}, {"seconds", 0.3}},
                              write_step("triton_relu.py"),
                              {{"action", "mark"}, {"label", "end"}}})},
       {"exit_code", 0}});
  // Devices 0 and 1 with two workers each give a capacity of 2 × 2 = 4, which --concurrency max
  // selects.
  const CommandResult result =
      run({"convert-batch", "-i", root().string(), "--concurrency", "max"},
          {{"OPFORGE_BATCH_NPU_DEVICES", "0-1"}, {"OPFORGE_BATCH_WORKERS_PER_NPU", "2"}});
  // Exit 1 because ws-bad fails, even though the other eight succeed.
  EXPECT_EQ(result.exit_code, 1) << result.err;

  // The report: sorted by name, after all live output.
  std::string report;
  // Report lines come in name order: ws-0 to ws-7, then ws-bad, since letters sort after digits.
  for (int i = 0; i < 8; ++i) report += "[OK] ws-" + std::to_string(i) + ": converted relu.py\n";
  report += "[FAIL] ws-bad: found multiple candidate operator files: a.py, b.py\nSummary: 8 succeeded, 1 failed\n";
  EXPECT_TRUE(result.out.ends_with(report)) << result.out;
  // Everything before the report is the live agent output.
  const std::string live = result.out.substr(0, result.out.size() - report.size());
  ASSERT_FALSE(live.empty());
  // Each live line must start with one workspace prefix and carry no second one; a second would
  // mean two agents' chunks were joined on one line.
  for (const std::string& line : lines_of(live)) {
    ASSERT_EQ(line.rfind("[ws-", 0), 0u) << line;
    EXPECT_EQ(line.find("[ws-", 1), std::string::npos) << "mixed line: " << line;
  }
  // The fixture's message appears right after a prefix's closing bracket, so the 5-byte chunks
  // were rebuilt into whole lines.
  EXPECT_NE(live.find("] Let me look at relu.py first."), std::string::npos);

  // Every agent ran pinned to one device, and no device had more than two
  // agents at any moment.
  std::vector<std::tuple<double, int, std::string>> events;
  // Each mark holds its time, its label and the environment the agent saw; start counts +1 and end
  // −1 against the device the agent was pinned to.
  for (const Json& mark : agent_.records("mark")) {
    const std::string device = mark["env"].value("ASCEND_RT_VISIBLE_DEVICES", "");
    events.emplace_back(mark["time"].get<double>(), mark["label"] == "start" ? 1 : -1, device);
  }
  // Only the eight good workspaces launch an agent, with two marks each: 16. ws-bad fails before
  // any launch.
  ASSERT_EQ(events.size(), 16u);
  // Tuples sort by time first; at equal times −1 sorts before +1, so an end and a start at the
  // same instant are not counted as overlap.
  std::sort(events.begin(), events.end());
  std::map<std::string, int> holding;
  int busiest = 0;
  // A running count per device; e.g. start, start, end, start on device 0 gives 1, 2, 1, 2, so
  // busiest is 2.
  for (const auto& [time, change, device] : events) {
    ASSERT_TRUE(device == "0" || device == "1") << device;
    busiest = std::max(busiest, holding[device] += change);
  }
  EXPECT_LE(busiest, 2);
  // A peak of at least 1 confirms the marks were counted at all.
  EXPECT_GE(busiest, 1);
  expect_no_staging_left();
}

TEST_F(GenerationBatchTest, CrashedAgentGivesItsSlotBackAndMissingOutputFails) {
  // One device and the default workers setting give a single slot, so a, b and c run one after
  // another and take the invocations in that order.
  add_workspace("a");
  add_workspace("b");
  add_workspace("c");
  // One slot and one worker: b can only start if a's slot came back.
  agent_.set_scenario({{"invocations", Json::array({
                                           {{"steps", Json::array({{{"action", "crash"}, {"signal", "KILL"}}})}},
                                           {{"steps", Json::array({write_step("triton_relu.py")})}},
                                           {{"steps", Json::array()}},
                                       })}});
  const CommandResult result = run({"convert-batch", "-i", root().string()}, {{"OPFORGE_BATCH_NPU_DEVICES", "0"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // 137 is 128 + SIGKILL (9); c ends normally yet fails because its expected output is absent.
  EXPECT_TRUE(result.out.ends_with("[FAIL] a: convert exited with return code 137\n[OK] b: converted relu.py\n"
                                   "[FAIL] c: Converted operator does not exist: " +
                                   (root() / "c/triton_relu.py").string() + "\nSummary: 1 succeeded, 2 failed\n"))
      << result.out;
  // Every launch saw device 0, the only one in the pool, including the one after the crash.
  for (const Json& call : invocations()) EXPECT_EQ(call["env"].value("ASCEND_RT_VISIBLE_DEVICES", ""), "0");

  // gen-eval-batch names the harness the agent did not write.
  fs::remove_all(root());
  add_workspace("only-test");
  add_workspace("both");
  agent_.set_scenario({{"steps", Json::array({write_step("differential_test_relu.py")})}});
  // -i names a single workspace here, and its result still comes as a report line plus a summary.
  const CommandResult gen_eval = run({"gen-eval-batch", "-i", (root() / "only-test").string()});
  // Only the differential test was written, so the run fails and names the bench file that is
  // missing.
  EXPECT_EQ(gen_eval.exit_code, 1);
  EXPECT_TRUE(gen_eval.out.ends_with("[FAIL] only-test: Generated bench file does not exist: " +
                                     (root() / "only-test/bench_relu.py").string() +
                                     "\nSummary: 0 succeeded, 1 failed\n"))
      << gen_eval.out;
  agent_.set_scenario(
      {{"steps", Json::array({write_step("differential_test_relu.py"), write_step("bench_relu.py")})}});
  // Both artifacts written; with --no-stream-output the output still ends with the report.
  const CommandResult both = run({"gen-eval-batch", "-i", (root() / "both").string(), "--no-stream-output"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_TRUE(both.out.ends_with("[OK] both: generated eval artifacts for relu.py\nSummary: 1 succeeded, 0 failed\n"))
      << both.out;
}

TEST_F(GenerationBatchTest, BadSettingsStopTheBatchBeforeAnyAgentStarts) {
  add_workspace("ws");
  agent_.set_scenario({{"steps", Json::array()}});
  const std::string root_text = root().string();
  // Each case adds its arguments to the command and sets its environment; cases expecting 2 carry
  // the usage-error prefix. Capacity is devices times workers per device, so "0,1" with one worker
  // gives 2 and --concurrency 3 is refused.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string err;  // the message line
  } cases[] = {
      {{"--concurrency", "1"}, {{"OPFORGE_BATCH_NPU_DEVICES", "0,0"}}, 1,
       "OPFORGE_BATCH_NPU_DEVICES must not contain duplicate devices: '0,0'"},
      {{"--concurrency", "1"}, {{"OPFORGE_BATCH_NPU_DEVICES", "3-1"}}, 1,
       "OPFORGE_BATCH_NPU_DEVICES range token must be ascending: '3-1'"},
      {{"--concurrency", "1"}, {{"OPFORGE_BATCH_NPU_DEVICES", "a-b"}}, 1,
       "OPFORGE_BATCH_NPU_DEVICES range token is invalid: 'a-b'"},
      {{"--concurrency", "1"}, {{"OPFORGE_BATCH_NPU_DEVICES", "0,,1"}}, 1,
       "OPFORGE_BATCH_NPU_DEVICES must be a comma-separated non-empty device list."},
      {{"--concurrency", "1"}, {{"OPFORGE_BATCH_NPU_DEVICES", "0"}, {"OPFORGE_BATCH_WORKERS_PER_NPU", "x"}}, 1,
       "OPFORGE_BATCH_WORKERS_PER_NPU must be a positive integer, got 'x'"},
      {{"--concurrency", "3"}, {{"OPFORGE_BATCH_NPU_DEVICES", "0,1"}}, 1,
       "--concurrency (3) must not exceed the effective capacity (2) derived from OPFORGE_BATCH_NPU_DEVICES "
       "(2 device(s)) and OPFORGE_BATCH_WORKERS_PER_NPU (1)."},
      {{"--concurrency", "max"}, {}, 2,
       "opforge: error: --concurrency max requires OPFORGE_BATCH_NPU_DEVICES to be set."},
      {{"--concurrency", "0"}, {}, 2, "opforge: error: --concurrency must be at least 1"},
      {{"--concurrency", "abc"}, {}, 2, "--concurrency must be an integer or 'max'"},
  };
  // Both batch commands must reject every setting the same way, so each case runs against each
  // command.
  for (const std::string command : {"convert-batch", "gen-eval-batch"}) {
    for (const auto& c : cases) {
      // The trace label is the last argument plus the first environment value in map order, e.g.
      // "convert-batch 1 0,0".
      SCOPED_TRACE(command + " " + c.args.back() + " " + (c.env.empty() ? "" : c.env.begin()->second));
      std::vector<std::string> args{command, "-i", root_text};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const CommandResult result = run(args, c.env);
      EXPECT_EQ(result.exit_code, c.exit_code);
      // Matched as a substring, since other text may come before or after the message.
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
  // A file given as -i is a usage error for a batch command.
  const CommandResult not_directory = run({"convert-batch", "-i", (root() / "ws/relu.py").string()});
  EXPECT_EQ(not_directory.exit_code, 2);
  EXPECT_NE(not_directory.err.find("opforge: error: Input path is not a directory: "), std::string::npos);
  // Removing the only workspace leaves an empty root, which ends with exit 1 and a plain message
  // rather than a usage error.
  fs::remove_all(root() / "ws");
  const CommandResult empty = run({"gen-eval-batch", "-i", root_text});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "No operator workspaces found under " + root_text + "\n");
  // No case above got as far as launching an agent.
  EXPECT_TRUE(invocations().empty());
}

TEST_F(GenerationBatchTest, CtrlCStopsTheBatchAndStartsNoQueuedWorkspace) {
  // The test expects exactly one launch before the signal, so a started and b and c were still
  // queued.
  for (const char* name : {"a", "b", "c"}) add_workspace(name);
  agent_.set_scenario({{"steps", Json::array({{{"action", "hang"}}})}});
  // Spawned directly rather than through run() so the test can signal it while it runs.
  SpawnOptions spawn;
  spawn.argv = {testing::opforge_binary().string(), "convert-batch", "-i", root().string()};
  EnvironmentMap environment = current_environment();
  // The same variables run() would use, laid over the current environment.
  for (const auto& [name, value] : options({}).env) environment[name] = value;
  // Mirrors the unset that run() applies to the device list when the test sets none.
  environment.erase("OPFORGE_BATCH_NPU_DEVICES");
  spawn.environment = environment;
  // Output is not checked here, only the exit status and the agent records.
  spawn.stdout_mode = StreamMode::null;
  spawn.stderr_mode = StreamMode::null;
  ChildProcess opforge = spawn_process(spawn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the record file until the first agent has started, for at most 30 s.
  while (invocations().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(invocations().size(), 1u);
  ::kill(opforge.pid(), SIGINT);
  const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  // 130 = 128 + SIGINT (2).
  EXPECT_EQ(outcome_return_code(*outcome), 130);
  // Still one launch: no queued workspace was started after the interrupt.
  EXPECT_EQ(invocations().size(), 1u);
  // The hanging agent itself was ended, not left running.
  EXPECT_TRUE(testing::process_gone(invocations()[0]["pid"].get<pid_t>()));
  expect_no_staging_left();
}

TEST_F(GenerationBatchTest, EnableMcpSharesOneServerAcrossTheBatchWithoutDevicePinning) {
  for (const char* name : {"a", "b", "c"}) add_workspace(name);
  // stdin "ignore" keeps the fake agent from waiting on input. Each agent calls run-bench with a
  // path outside the workspace; the server answers that with a tool error, which still comes back
  // as a result.
  agent_.set_scenario(
      {{"stdin", "ignore"},
       {"steps", Json::array({{{"action", "mcp_call"},
                               {"tool", "run-bench"},
                               {"arguments", {{"bench_file", "/etc/passwd"}, {"operator_file", "relu.py"}}}},
                              {{"action", "sleep"}, {"seconds", 0.3}},
                              write_step("differential_test_relu.py"),
                              write_step("bench_relu.py")})}});
  // A device setting is given, so the absence of pinning checked below means something.
  const CommandResult result = run({"gen-eval-batch", "-i", root().string(), "--enable-mcp", "--concurrency", "2"},
                                   {{"OPFORGE_BATCH_NPU_DEVICES", "5"}});
  EXPECT_EQ(result.exit_code, 0) << result.err << result.out;
  // One mcp_call record per agent: three workspaces, three calls.
  const std::vector<Json> calls = agent_.records("mcp_call");
  ASSERT_EQ(calls.size(), 3u);
  std::set<int> ports;
  const std::string prefix = "http://127.0.0.1:";
  for (const Json& call : calls) {
    const std::string url = call["url"];
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_TRUE(call.contains("result")) << call.dump();
    // stoi reads the digits after the prefix and stops at the '/' that follows the port.
    ports.insert(std::stoi(url.substr(prefix.size())));
  }
  // All three agents reached the same port: one server served the whole batch.
  EXPECT_EQ(ports.size(), 1u);
  // No agent was pinned to a device while the server was in use.
  for (const Json& call : invocations()) EXPECT_FALSE(call["env"].contains("ASCEND_RT_VISIBLE_DEVICES"));
  // After the command ends, the port no longer accepts connections.
  EXPECT_FALSE(port_open(*ports.begin()));
  expect_no_staging_left();
}

}  // namespace
}  // namespace opforge
