// gen-eval --enable-mcp through the binary: each agent that speaks MCP finds
// the run-eval server's URL in its own configuration, makes a real tool call
// through it, and the server is gone when the command ends.
#include <gtest/gtest.h>

#include "support/generation_fixture.hpp"
#include "support/loopback_port.hpp"

namespace opforge {
namespace {

using testing::CommandResult;

using testing::port_open;

class GenerationMcpTest : public testing::GenerationFixture {};

TEST_F(GenerationMcpTest, EachMcpAgentCallsARunEvalToolThroughItsConfiguredUrl) {
  const std::string test_file = (workspace() / "test_relu.py").string();
  const std::string harness = testing::read_file(testing::source_dir() / "examples/relu/test_relu.py");
  for (const std::string agent_name : {"codex", "claude", "opencode"}) {
    SCOPED_TRACE(agent_name);
    testing::write_file(test_file, harness);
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
    ASSERT_EQ(calls.size(), 2u) << result.err;
    ASSERT_FALSE(calls[0].contains("error")) << calls[0].dump();
    const std::string url = calls[0]["url"];
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_NE(url.find("/mcp?workspace=" + workspace().string()), std::string::npos) << url;

    // The fixture's scalar relu fails the example's list cases: a failing
    // harness is a normal result.
    const Json run = calls[0]["result"]["structuredContent"];
    EXPECT_FALSE(calls[0]["result"].contains("isError"));
    EXPECT_NE(run["return_code"], 0);
    EXPECT_EQ(run["error"], "run-test-baseline failed with return code " + run["return_code"].dump());
    // A path outside the workspace is refused before anything runs.
    EXPECT_EQ(calls[1]["result"]["isError"], true);
    EXPECT_EQ(calls[1]["result"]["content"][0]["text"],
              "bench_file must name a path inside the workspace " + workspace().string() + ": /etc/passwd");

    const int port = std::stoi(url.substr(prefix.size()));
    EXPECT_FALSE(port_open(port));
    std::filesystem::remove(test_file);
    std::filesystem::remove(agent_.record_path());
  }
}

TEST_F(GenerationMcpTest, ABadDeviceSettingFailsBeforeTheAgentStarts) {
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
