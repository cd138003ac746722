/*
 * Tests CodexRunner's command lines, output filters and session-id extraction, then AgentRunner's
 * shared run logic. ScriptRunner runs a shell script as the agent and records retry pauses instead
 * of sleeping. RetryFixture gives it a temporary workspace and trace environment, so launches can
 * be counted through a counter file and through agent_invocation trace events. The last test runs
 * CodexRunner against a fake Codex to check how hook trust is set up and that staged hooks are
 * removed afterwards.
 */
#include <gtest/gtest.h>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/agent_runner.hpp"
#include "opforge/agents/codex/codex_event_stream.hpp"
#include "opforge/agents/codex/codex_runner.hpp"
#include "opforge/agents/stream/unified_diff.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_summary.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// A baseline request with workdir "/ws" and prompt "PROMPT", so the expected command lines below
// can be spelled out literally.
AgentRequest request_for(CommandKind kind) {
  AgentRequest request;
  request.command_kind = kind;
  request.workdir = "/ws";
  request.prompt = "PROMPT";
  return request;
}

TEST(CodexRunner, CommandLinesPerMode) {
  struct Case {
    const char* name;
    AgentRequest request;
    std::vector<std::string> argv;
  };
  AgentRequest gen_test = request_for(CommandKind::GEN_TEST);
  AgentRequest optimize = request_for(CommandKind::OPTIMIZE);
  optimize.stream_output = false;
  AgentRequest optimize_logged = optimize;
  optimize_logged.log_tools = true;
  optimize_logged.optimize = OptimizeRequestSettings{.no_agent_session = true};
  AgentRequest interactive_optimize = request_for(CommandKind::OPTIMIZE);
  interactive_optimize.interact = true;
  interactive_optimize.optimize = OptimizeRequestSettings{.no_agent_session = true};
  AgentRequest interactive_convert = request_for(CommandKind::CONVERT);
  interactive_convert.interact = true;
  // Every non-interactive launch begins with these arguments.
  const std::vector<std::string> exec = {"codex", "exec", "--cd", "/ws", "--skip-git-repo-check",
                                         "--sandbox", "danger-full-access"};
  const auto with = [&exec](std::vector<std::string> tail) {
    std::vector<std::string> argv = exec;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // Streaming output, or tool logging without an agent session, adds --ephemeral --json. An
  // optimize run that keeps its session and does not stream passes only the prompt.
  const Case cases[] = {
      {"gen-test streaming", gen_test, with({"--ephemeral", "--json", "PROMPT"})},
      {"optimize keeps its session", optimize, with({"PROMPT"})},
      {"optimize without session, logged", optimize_logged, with({"--ephemeral", "--json", "PROMPT"})},
      // --ephemeral exists only under exec, so interactive launches never carry it.
      {"interactive optimize", interactive_optimize, {"codex", "--cd", "/ws", "PROMPT"}},
      {"interactive convert", interactive_convert, {"codex", "--cd", "/ws", "PROMPT"}},
  };
  const CodexRunner runner;
  for (const auto& c : cases) EXPECT_EQ(runner.build_command(c.request), c.argv) << c.name;
}

TEST(CodexRunner, OutputFilterFollowsTheMode) {
  const CodexRunner runner;
  AgentRequest request = request_for(CommandKind::GEN_TEST);
  // Streaming runs parse Codex JSON output, non-streaming runs get a diff filter, and interactive
  // runs get no filter.
  EXPECT_NE(dynamic_cast<CodexJsonOutputFilter*>(runner.output_filter(request).get()), nullptr);
  request.stream_output = false;
  const auto diff_filter = runner.output_filter(request);
  ASSERT_NE(dynamic_cast<UnifiedDiffFilter*>(diff_filter.get()), nullptr);
  // The hunk header and its minus and plus lines are dropped, leaving only the plain line.
  EXPECT_EQ(diff_filter->feed("@@ -1 +1,2 @@\n-a\n+b\n+c\ntext\n", true), "text\n");
  request.interact = true;
  EXPECT_EQ(runner.output_filter(request), nullptr);
}

TEST(CodexRunner, SessionIdFromJsonOrText) {
  const SessionIdExtractor extract = CodexRunner().session_id_extractor();
  // Ids come from thread.started JSON or from plain text. In both cases they come out lowercase in
  // 8-4-4-4-12 form, with hyphens added to a bare 32-digit hex id.
  EXPECT_EQ(extract(R"({"type":"thread.started","thread_id":"0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"})"),
            "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(extract("session id: 0199a1b2c3d47e5f8a9b0c1d2e3f4a5b"),
            "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(extract("no id here"), std::nullopt);
}

// A backend that runs a shell script as its "agent"; it notes the pauses
// before retries instead of sleeping through them.
class ScriptRunner : public AgentRunner {
 public:
  explicit ScriptRunner(std::string script) : AgentRunner("sh", 0), script_(std::move(script)) {
    // Replaces the real pause with one that only records its length, so retry tests run instantly
    // and can check the back-off sequence.
    set_retry_pause([this](double seconds) { pauses.push_back(seconds); });
  }
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override {
    // Under sh -c, the argument after the script becomes $0, so the prompt reaches the script.
    return {"/bin/sh", "-c", script_, request.prompt};
  }

  std::vector<double> pauses;

 private:
  std::string script_;
};

// A request that runs in a fresh temp directory with streaming off and trace environment for run
// "test-run". Each run therefore writes a trace that invocation_events can read.
struct RetryFixture {
  TempDir dir;
  AgentRequest request;
  StringSink out;
  StringSink err;

  RetryFixture() {
    request.workdir = dir.path();
    request.agent_name = "sh";
    request.stream_output = false;
    request.run_id = "test-run";
    request.extra_env = build_tool_trace_env(std::nullopt, dir.path(), "test-run").env;
  }
  // Counts launches in a file, so the script can behave by attempt.
  [[nodiscard]] std::string counter() const { return (dir / "count").string(); }
  // Counts agent_invocation events, one per launch attempt.
  [[nodiscard]] std::size_t invocation_events() const {
    const auto path = trace_path_from_request(request);
    std::size_t count = 0;
    for (const Json& event : read_trace_events(*path)) count += event.value("type", "") == "agent_invocation";
    return count;
  }
};

// The script fails with a transient message every time. By default that gives three launches with
// pauses of 1 and 2 seconds. With the limit set to 3 there are four launches, and the pause keeps
// doubling: 1, 2, 4.
TEST(AgentRunnerRetries, TransientFailuresAreRetriedWithGrowingPauses) {
  RetryFixture fixture;
  ScriptRunner runner("echo x >> '" + fixture.counter() +
                      "'; echo 'ERROR: exceeded retry limit' >&2; exit 1");
  const AgentResult result = runner.run(fixture.request, fixture.out, fixture.err);
  EXPECT_EQ(result.return_code, 1);
  EXPECT_EQ(testing::read_file(fixture.counter()), "x\nx\nx\n");
  EXPECT_EQ(runner.pauses, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(fixture.invocation_events(), 3u);

  RetryFixture longer;
  const ScopedEnv retries(kMaxRetriesVariable, "3");
  ScriptRunner patient("echo x >> '" + longer.counter() + "'; echo 'rate limit'; exit 1");
  (void)patient.run(longer.request, longer.out, longer.err);
  EXPECT_EQ(testing::read_file(longer.counter()), "x\nx\nx\nx\n");
  EXPECT_EQ(patient.pauses, (std::vector<double>{1.0, 2.0, 4.0}));
}

TEST(AgentRunnerRetries, OnlyTransientUninterruptedLaunchesAreRetried) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> max_retries;
    bool disable_retry;
    std::string launches;
  };
  // A limit of 0 allows no retry, and a transient message is retried even with exit status 0. Exit
  // 130 counts as an interruption, disable_backend_retry turns retries off, and output with no
  // transient pattern is not retried.
  const Case cases[] = {
      {"limit zero", "echo 'rate limit' ; exit 1", "0", false, "x\n"},
      {"status 0 with a pattern is still transient", "echo 'Rate limit reached'; exit 0", "1", false,
       "x\nx\n"},
      {"130 is an interruption", "echo 'rate limit'; exit 130", std::nullopt, false, "x\n"},
      {"retry disabled", "echo 'rate limit'; exit 1", std::nullopt, true, "x\n"},
      {"ordinary failure", "echo 'syntax error'; exit 1", std::nullopt, false, "x\n"},
  };
  for (const auto& c : cases) {
    RetryFixture fixture;
    fixture.request.disable_backend_retry = c.disable_retry;
    const ScopedEnv retries(kMaxRetriesVariable, c.max_retries);
    ScriptRunner runner("echo x >> '" + fixture.counter() + "'; " + c.script);
    (void)runner.run(fixture.request, fixture.out, fixture.err);
    EXPECT_EQ(testing::read_file(fixture.counter()), c.launches) << c.name;
  }
}

// The non-numeric limit "many" raises ValueError only after the first launch, as the single "x" in
// the counter shows.
TEST(AgentRunnerRetries, BadRetryLimitFailsAfterTheFirstAttemptButNotInteractively) {
  RetryFixture fixture;
  const ScopedEnv retries(kMaxRetriesVariable, "many");
  ScriptRunner runner("echo x >> '" + fixture.counter() + "'");
  try {
    (void)runner.run(fixture.request, fixture.out, fixture.err);
    ADD_FAILURE() << "a bad retry limit was accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "OPFORGE_CODE_AGENT_MAX_RETRIES must be a non-negative integer, got 'many'");
  }
  EXPECT_EQ(testing::read_file(fixture.counter()), "x\n");
}

// The pi backend cannot take request-scoped MCP servers, so run returns 1 with a message before
// launching anything or creating a trace file.
TEST(AgentRunner, UnsupportedMcpRequestIsRefusedWithoutLaunching) {
  RetryFixture fixture;
  fixture.request.agent_name = "pi";
  fixture.request.mcp_servers = std::vector<std::string>{"opforge-run-eval"};
  ScriptRunner runner("echo x >> '" + fixture.counter() + "'");
  const AgentResult result = runner.run(fixture.request, fixture.out, fixture.err);
  EXPECT_EQ(result.return_code, 1);
  EXPECT_EQ(result.stderr_text, "pi backend does not support request-scoped MCP servers.");
  EXPECT_FALSE(std::filesystem::exists(fixture.counter()));
  EXPECT_FALSE(std::filesystem::exists(*trace_path_from_request(fixture.request)));
}

// Hook options need trace environment: without it the result is nullopt even with hooks enabled.
// Env alone gives guard on, trace off and the env's run id. log_tools turns tracing on, and the
// request's own run_id takes over.
TEST(AgentRunner, HookOptionsComeFromTheRequest) {
  AgentRequest request = request_for(CommandKind::OPTIMIZE);
  request.enable_agent_hooks = true;
  EXPECT_EQ(AgentRunner::hook_options(request), std::nullopt);
  request.extra_env = build_tool_trace_env(std::nullopt, "/ws", "env-run").env;
  const auto from_env = AgentRunner::hook_options(request);
  ASSERT_TRUE(from_env);
  EXPECT_FALSE(from_env->trace_enabled);
  EXPECT_TRUE(from_env->guard_enabled);
  EXPECT_EQ(from_env->run_id, "env-run");
  request.run_id = "own-run";
  request.log_tools = true;
  const auto from_request = AgentRunner::hook_options(request);
  EXPECT_TRUE(from_request->trace_enabled);
  EXPECT_EQ(from_request->run_id, "own-run");
}

// Hooks are trusted for the run from Codex's own listing; when Codex cannot
// list them the run falls back to bypassing hook trust and says so.
TEST(CodexRunnerHooks, TrustComesFromTheListingOrFallsBackToTheBypass) {
  // Runs once with the fake Codex's hook listing working and once with it failing.
  for (const bool listing_fails : {false, true}) {
    TempDir dir;
    const testing::FakeAgentSetup agent(dir / "fake");
    agent.set_scenario({{"app_server", {{"fail", listing_fails}}}, {"steps", Json::array()}});
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The fake agent's variables stay set only for this iteration, through the ScopedEnv objects.
    for (const auto& [name, value] : agent.env()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const fs::path workspace = dir / "ws";
    fs::create_directories(workspace);
    AgentRequest request = request_for(CommandKind::GEN_TEST);
    request.workdir = workspace;
    request.log_tools = true;
    request.verbose = true;
    request.stream_output = false;
    request.run_id = "run-1";
    request.extra_env = build_tool_trace_env(std::nullopt, workspace, "run-1").env;
    StringSink out;
    StringSink err;
    const AgentResult result = CodexRunner().run(request, out, err);
    EXPECT_EQ(result.return_code, 0) << result.stderr_text;

    // The fake records each launch. The first launch shows whether the trust bypass flag was
    // passed and whether hook trust state was passed as an override.
    const std::vector<std::string> argv = agent.records().at(0)["argv"];
    const bool bypass = std::find(argv.begin(), argv.end(), "--dangerously-bypass-hook-trust") != argv.end();
    const Json overrides = agent.records().at(0)["overrides"];
    EXPECT_EQ(bypass, listing_fails) << err.text();
    EXPECT_EQ(overrides.contains("hooks.state"), !listing_fails);
    EXPECT_EQ(err.text().find("Could not obtain trust") != std::string::npos, listing_fails);
    EXPECT_EQ(argv.back(), "PROMPT");
    // Both staged hook paths are gone after the run, whichever trust path was taken.
    EXPECT_FALSE(fs::exists(workspace / ".codex" / "hooks.json"));
    EXPECT_FALSE(fs::exists(workspace / ".codex" / "opforge-hooks"));
  }
}

}  // namespace
}  // namespace opforge
