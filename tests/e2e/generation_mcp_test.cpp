// gen-eval --enable-mcp through the binary: each agent that speaks MCP finds
// the run-eval server's URL in its own configuration, makes a real tool call
// through it, and the server is gone when the command ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/generation_fixture.hpp"
#include "support/loopback_port.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;

using testing::port_open;

// No members of its own; the fixture supplies the workspace, the operator file and the fake agent.
class GenerationMcpTest : public testing::GenerationFixture {};

TEST_F(GenerationMcpTest, EachMcpAgentCallsARunEvalToolThroughItsConfiguredUrl) {
  // The harness the baseline tool runs, copied from the example on each pass because each pass
  // removes it.
  const std::string test_file = (workspace() / "test_relu.py").string();
  const std::string harness = testing::read_file(testing::source_dir() / "examples/relu/test_relu.py");
  // Each of the three agents gets the same two calls through the server it was configured with.
  for (const std::string agent_name : {"codex", "claude", "opencode"}) {
    SCOPED_TRACE(agent_name);
    testing::write_file(test_file, harness);
    // A valid baseline run first, then a bench path outside the workspace.
    agent_.set_scenario(
        Json{{"stdin", "ignore"},
             {"steps",
              Json::array(
                  {{{"action", "mcp_call"},
                    {"tool", "run-test-baseline"},
                    {"arguments", {{"test_file", test_file}, {"operator_file", operator_file()}}}},
                   {{"action", "mcp_call"},
                    {"tool", "run-bench"},
                    {"arguments", {{"bench_file", "/etc/passwd"}, {"operator_file", operator_file()}}}}})}});
    const CommandResult result =
        run({"gen-eval", "-i", operator_file(), "--agent", agent_name, "--enable-mcp"},
            {{"OPFORGE_BATCH_NPU_DEVICES", "5"}});
    const std::vector<Json> calls = agent_.records("mcp_call");
    // Both calls recorded; on failure the command's stderr is shown.
    ASSERT_EQ(calls.size(), 2u) << result.err;
    ASSERT_FALSE(calls[0].contains("error")) << calls[0].dump();
    const std::string url = calls[0]["url"];
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // The URL names this run's workspace in its query.
    EXPECT_NE(url.find("/mcp?workspace=" + workspace().string()), std::string::npos) << url;

    // The fixture's scalar relu fails the example's list cases: a failing
    // harness is a normal result.
    const Json run = calls[0]["result"]["structuredContent"];
    EXPECT_FALSE(calls[0]["result"].contains("isError"));
    // The harness's non-zero return code comes back in structuredContent, and the error text
    // quotes that same code.
    EXPECT_NE(run["return_code"], 0);
    EXPECT_EQ(run["error"], "run-test-baseline failed with return code " + run["return_code"].dump());
    // A path outside the workspace is refused before anything runs.
    EXPECT_EQ(calls[1]["result"]["isError"], true);
    EXPECT_EQ(calls[1]["result"]["content"][0]["text"],
              "bench_file must name a path inside the workspace " + workspace().string() + ": /etc/passwd");

    // After the command ends, the server's port is closed.
    const int port = std::stoi(url.substr(prefix.size()));
    EXPECT_FALSE(port_open(port));
    // Removed so the next agent's pass starts with no harness and an empty record file.
    std::filesystem::remove(test_file);
    std::filesystem::remove(agent_.record_path());
  }
}

// The port in the first run-eval URL of the agent's invocation record (its
// argv or the configuration files it found), or 0.
int configured_port(const Json& invocation) {
  // Searches the whole dumped record, so the URL is found whether it came in argv or in a
  // configuration file; atoi stops at the first non-digit after the port.
  const std::string text = invocation.dump();
  const std::string prefix = "http://127.0.0.1:";
  const auto at = text.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
}

TEST_F(GenerationMcpTest, InterruptDuringAToolCallLeavesNoHarnessAndNoServer) {
  const fs::path harness_pid = dir_ / "harness-pid";
  // The slow harness writes its pid, then sleeps 120 s, so it is still running when the signal
  // comes; its first line selects standalone test mode.
  const std::string slow_test = "# opforge: test-mode=standalone\nimport os, time\nopen('" +
                                harness_pid.string() + "', 'w').write(str(os.getpid()))\ntime.sleep(120)\n";
  const fs::path test_file = workspace() / "slow_test_relu.py";
  for (const std::string agent_name : {"codex", "claude", "opencode"}) {
    SCOPED_TRACE(agent_name);
    fs::remove(harness_pid);
    fs::remove(agent_.record_path());
    testing::write_file(test_file, slow_test);
    agent_.set_scenario(Json{{"stdin", "ignore"},
                             {"steps",
                              Json::array({{{"action", "mcp_call"},
                                            {"tool", "run-test-baseline"},
                                            {"arguments",
                                             {{"test_file", test_file.string()},
                                              {"operator_file", operator_file()}}}}})}});
    ChildProcess opforge = start({"gen-eval", "-i", operator_file(), "--agent", agent_name, "--enable-mcp"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the pid file to exist and be non-empty, since it may be seen before the write
    // ends.
    while (!(fs::exists(harness_pid) && !testing::read_file(harness_pid).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(harness_pid)) << "the harness never started";
    const pid_t harness = std::stoi(testing::read_file(harness_pid));
    const std::vector<Json> started = invocations();
    ASSERT_EQ(started.size(), 1u);
    const int port = configured_port(started[0]);
    ASSERT_NE(port, 0) << started[0].dump();
    // The server's port is open while the tool call runs.
    EXPECT_TRUE(port_open(port));

    ::kill(opforge.pid(), SIGINT);
    const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(30));
    ASSERT_TRUE(outcome.has_value()) << "opforge did not end after SIGINT";
    // 130 = 128 + SIGINT (2).
    EXPECT_EQ(outcome_return_code(*outcome), 130);
    // The harness the server started ended with the run.
    EXPECT_TRUE(testing::process_gone(harness)) << "the harness still runs";
    EXPECT_FALSE(port_open(port));
    // The call never answered: the agent was ended while it waited.
    EXPECT_TRUE(agent_.records("mcp_call").empty());
    // Only the test file this test wrote is left besides the starting files.
    expect_restored({{"slow_test_relu.py", slow_test}});
    fs::remove(test_file);
  }
}

TEST_F(GenerationMcpTest, ABadDeviceSettingFailsBeforeTheAgentStarts) {
  // The agent would do nothing; the check is that it never starts.
  agent_.set_scenario(Json{{"stdin", "ignore"}, {"steps", Json::array()}});
  const CommandResult result = run({"gen-eval", "-i", operator_file(), "--agent", "codex", "--enable-mcp"},
                                   {{"OPFORGE_BATCH_NPU_DEVICES", "0,0"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("OPFORGE_BATCH_NPU_DEVICES"), std::string::npos) << result.err;
  EXPECT_TRUE(invocations().empty());
  expect_restored();
}

}  // namespace
}  // namespace opforge
