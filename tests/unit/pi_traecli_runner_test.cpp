/*
 * Checks the pi and traecli agent runners: the argv each builds for every command kind and
 * interactive mode, and that the backend factory creates both by name with the stall timeout read
 * from the environment. It also launches a scripted fake agent to show that output reaches the
 * console and the show-output log unfiltered, and that a request naming MCP servers is refused
 * without a launch. pi_request builds the shared request that each test then adjusts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/backend_table.hpp"
#include "opforge/agents/pi_runner.hpp"
#include "opforge/agents/traecli_runner.hpp"
#include "opforge/core/show_output_log.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Fixed workdir /ws and prompt PROMPT let the expected argv be written literally; no_agent_session
// is stored only in the optimize settings.
AgentRequest pi_request(CommandKind kind, bool interact = false, bool no_agent_session = false) {
  AgentRequest request;
  request.command_kind = kind;
  request.agent_name = "pi";
  request.workdir = "/ws";
  request.prompt = "PROMPT";
  request.interact = interact;
  request.optimize = OptimizeRequestSettings{.no_agent_session = no_agent_session};
  return request;
}

TEST(PiRunner, CommandLinesPerMode) {
  // These options sit in every pi launch between the optional --print and the optional
  // --no-session; the skill path lies under the request's workdir /ws.
  const std::vector<std::string> options = {"--thinking", "high", "--no-extensions", "--no-skills",
                                            "--skill", "/ws/.pi/skills"};
  // argv(print, no_session) builds the expected line: print is set for non-interactive requests,
  // and no_session for every case except an optimize launch that keeps its session; the prompt
  // always comes last.
  const auto argv = [&options](bool print, bool no_session) {
    std::vector<std::string> words{"pi"};
    if (print) words.emplace_back("--print");
    words.insert(words.end(), options.begin(), options.end());
    if (no_session) words.emplace_back("--no-session");
    words.emplace_back("PROMPT");
    return words;
  };
  struct Case {
    const char* name;
    AgentRequest request;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"gen-test", pi_request(CommandKind::GEN_TEST), argv(true, true)},
      // Only an optimize launch that keeps its session leaves out --no-session.
      {"optimize keeping its session", pi_request(CommandKind::OPTIMIZE), argv(true, false)},
      {"optimize controller launch", pi_request(CommandKind::OPTIMIZE, false, true), argv(true, true)},
      {"interactive convert", pi_request(CommandKind::CONVERT, true), argv(false, true)},
      {"interactive optimize keeping its session", pi_request(CommandKind::OPTIMIZE, true),
       argv(false, false)},
  };
  const PiRunner runner;
  for (const auto& c : cases) EXPECT_EQ(runner.build_command(c.request), c.expected) << c.name;
}

TEST(TraeCLIRunner, CommandLinesPerMode) {
  const TraeCLIRunner runner;
  AgentRequest request = pi_request(CommandKind::GEN_TEST);
  // traecli adds --print --yolo only for a non-interactive request; an interactive one passes just
  // the prompt.
  EXPECT_EQ(runner.build_command(request),
            (std::vector<std::string>{"traecli", "--print", "--yolo", "PROMPT"}));
  request = pi_request(CommandKind::CONVERT, true);
  EXPECT_EQ(runner.build_command(request), (std::vector<std::string>{"traecli", "PROMPT"}));
}

TEST(PiAndTraeRunners, FactoryBuildsThemWithTheEnvironmentStallTimeout) {
  // The variable is set to 7 before the factory runs, and both runners then report 7 seconds.
  const ScopedEnv timeout(kStallTimeoutVariable, "7");
  const auto pi = create_runner("pi");
  const auto trae = create_runner("traecli");
  // The casts confirm that the names "pi" and "traecli" map to these concrete runner classes.
  ASSERT_NE(dynamic_cast<PiRunner*>(pi.get()), nullptr);
  ASSERT_NE(dynamic_cast<TraeCLIRunner*>(trae.get()), nullptr);
  EXPECT_EQ(pi->stall_timeout_seconds(), 7);
  EXPECT_EQ(trae->stall_timeout_seconds(), 7);
  // Neither backend supports MCP servers; the refusal checked at the end of the next test matches
  // this.
  EXPECT_FALSE(pi->supports_mcp_servers());
  EXPECT_FALSE(trae->supports_mcp_servers());
}

// Through the fake agent: the output reaches the console and the show-output
// log unchanged, and a request naming MCP servers launches nothing.
TEST(PiAndTraeRunners, RunShowsOutputUnfilteredAndRefusesMcpServers) {
  // Both backends run the same body, and SCOPED_TRACE tags any failure with the agent name.
  for (const std::string agent_name : {"pi", "traecli"}) {
    SCOPED_TRACE(agent_name);
    TempDir dir;
    const testing::FakeAgentSetup agent(dir / "fake");
    // A line that looks like a unified diff stays: nothing filters this output.
    const std::string shown = "Done.\n@@ -1 +1 @@\n-old\n+new\n";
    // The fake agent prints the text in one step; the variables from agent.env() stay set until
    // the ScopedEnv objects go at the end of the iteration.
    agent.set_scenario({{"steps", Json::array({{{"action", "print"}, {"text", shown}}})}});
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : agent.env()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const fs::path workspace = dir / "ws";
    fs::create_directories(workspace);

    AgentRequest request = pi_request(CommandKind::GEN_TEST);
    request.agent_name = agent_name;
    request.workdir = workspace;
    // show_output_log_path is later derived from this same request to find the log that the run
    // wrote.
    request.run_id = "run-1";
    const auto runner = create_runner(agent_name);
    StringSink out;
    StringSink err;
    const AgentResult result = runner->run(request, out, err);
    EXPECT_EQ(result.return_code, 0) << result.stderr_text;
    // Streaming runs in a pseudo-terminal, which ends lines with "\r\n".
    const auto without_cr = [](std::string text) {
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
      return text;
    };
    EXPECT_EQ(without_cr(out.text()), shown);
    EXPECT_EQ(without_cr(testing::read_file(show_output_log_path(request))), shown);
    // Exactly one recorded launch, with the argv that build_command gives for the same request,
    // shows that run launches what build_command returns.
    const std::vector<Json> calls = agent.records();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), runner->build_command(request));
    // Standard input is closed, or `pi --print` would wait for it.
    EXPECT_NE(calls[0]["stdin"]["state"], "open");

    // The same request with one MCP server must fail with code 1 and the named message; the record
    // count staying at 1 shows that nothing was launched.
    request.mcp_servers = std::vector<std::string>{"opforge-run-eval"};
    const AgentResult refused = create_runner(agent_name)->run(request, out, err);
    EXPECT_EQ(refused.return_code, 1);
    EXPECT_EQ(refused.stderr_text,
              agent_name + " backend does not support request-scoped MCP servers.");
    EXPECT_EQ(agent.records().size(), 1u);
  }
}

}  // namespace
}  // namespace opforge
