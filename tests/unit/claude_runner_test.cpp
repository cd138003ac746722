// The Claude backend: command lines, the MCP configuration file around a run
// (a user's own file kept), the session id and the hint for Claude's refusal
// to skip permissions as root.
#include <gtest/gtest.h>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/agents/claude/claude_event_stream.hpp"
#include "opforge/agents/claude/claude_mcp_config.hpp"
#include "opforge/agents/claude/claude_root_refusal.hpp"
#include "opforge/agents/claude/claude_runner.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::FakeAgentSetup;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Every resolved server in these tests gets this one loopback URL, so the expected rendered
// configs below can be written out literally.
const std::string kMcpUrl = "http://127.0.0.1:40123/mcp";

// Builds a minimal request for a command kind; the prompt word PROMPT lets the expected argv lists
// end with it, and the workdir /ws fixes the MCP config path at /ws/.claude/mcp.json.
AgentRequest request_for(CommandKind kind) {
  AgentRequest request;
  request.command_kind = kind;
  request.agent_name = "claude";
  request.workdir = "/ws";
  request.prompt = "PROMPT";
  return request;
}

// Stands in for the server-name resolver handed to ClaudeRunner: each requested name maps, in
// order, to kMcpUrl, and the workdir is ignored.
std::vector<McpServerUrl> resolve_for_test(const fs::path& /*workdir*/,
                                           const std::optional<std::vector<std::string>>& names) {
  std::vector<McpServerUrl> servers;
  for (const std::string& name : *names) servers.push_back({name, kMcpUrl});
  return servers;
}

// Compares the exact argv of each mode with one shared non-interactive prefix; with appends each
// case's own tail to that prefix.
TEST(ClaudeRunner, CommandLinesPerMode) {
  const std::vector<std::string> print = {"claude",        "--print",      "--dangerously-skip-permissions",
                                          "--output-format", "stream-json", "--verbose",
                                          "--debug-file",  "/dev/null"};
  // Copies the prefix on each call, so every case gets its own vector and print itself is never
  // changed.
  const auto with = [&print](std::vector<std::string> tail) {
    std::vector<std::string> argv = print;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  struct Case {
    const char* name;
    AgentRequest request;
    std::vector<std::string> argv;
  };
  // The only case whose argv gains --no-session-persistence is an OPTIMIZE request with
  // no_agent_session set; turning off streaming here also shows that flag leaves the command
  // unchanged.
  AgentRequest optimize = request_for(CommandKind::OPTIMIZE);
  optimize.optimize = OptimizeRequestSettings{.no_agent_session = true};
  optimize.stream_output = false;
  // Left at the defaults, an OPTIMIZE request keeps its session, so nothing is added before the
  // prompt.
  AgentRequest optimize_keeping_session = request_for(CommandKind::OPTIMIZE);
  AgentRequest gen_test_without_session = request_for(CommandKind::GEN_TEST);
  // Only optimize passes it on.
  gen_test_without_session.optimize = OptimizeRequestSettings{.no_agent_session = true};
  AgentRequest buffered = request_for(CommandKind::GEN_TEST);
  buffered.stream_output = false;
  // Naming a server adds --mcp-config=<workdir>/.claude/mcp.json as a single token just before the
  // prompt.
  AgentRequest gen_eval_mcp = request_for(CommandKind::GEN_EVAL);
  gen_eval_mcp.mcp_servers = std::vector<std::string>{"opforge-run-eval"};
  // Copied from gen_eval_mcp so that interact is the only difference; the interactive argv drops
  // every flag, the MCP config included, and keeps only the binary and the prompt.
  AgentRequest interactive_mcp = gen_eval_mcp;
  interactive_mcp.interact = true;
  const Case cases[] = {
      {"optimize controller launch", optimize, with({"--no-session-persistence", "PROMPT"})},
      {"optimize keeping its session", optimize_keeping_session, with({"PROMPT"})},
      {"gen-test ignores no_agent_session", gen_test_without_session, with({"PROMPT"})},
      {"buffered is the same command", buffered, with({"PROMPT"})},
      {"MCP config as one word before the prompt", gen_eval_mcp,
       with({"--mcp-config=/ws/.claude/mcp.json", "PROMPT"})},
      {"interactive gets the prompt only", interactive_mcp, {"claude", "PROMPT"}},
  };
  const ClaudeRunner runner;
  for (const auto& c : cases) EXPECT_EQ(runner.build_command(c.request), c.argv) << c.name;
}

// A relative workdir is joined onto the current directory, so with a current directory of /tmp/cwd
// the token is --mcp-config=/tmp/cwd/relu-ws/.claude/mcp.json; it stays second to last, just
// before PROMPT.
TEST(ClaudeRunner, McpConfigPathIsAbsoluteForARelativeWorkdir) {
  AgentRequest request = request_for(CommandKind::GEN_EVAL);
  request.workdir = "relu-ws";
  request.mcp_servers = std::vector<std::string>{"opforge-run-eval"};
  const std::vector<std::string> argv = ClaudeRunner().build_command(request);
  const std::string expected = "--mcp-config=" + (fs::current_path() / "relu-ws/.claude/mcp.json").string();
  EXPECT_EQ(argv.at(argv.size() - 2), expected);
}

// Non-interactive runs get a ClaudeJsonOutputFilter that turns stream-json lines into readable
// text; interactive runs get no filter, since their argv requests no stream-json.
TEST(ClaudeRunner, StreamJsonFilterUnlessInteractive) {
  const ClaudeRunner runner;
  AgentRequest request = request_for(CommandKind::GEN_TEST);
  request.stream_output = false;
  // Buffered runs still ask for stream-json, so they are rendered too.
  const auto filter = runner.output_filter(request);
  ASSERT_NE(dynamic_cast<ClaudeJsonOutputFilter*>(filter.get()), nullptr);
  // The init event line, ended by its newline, renders as a [system] Claude session s-1 line
  // followed by a blank line.
  EXPECT_EQ(filter->feed(R"({"type":"system","subtype":"init","session_id":"s-1"})"
                         "\n",
                         false),
            "[system] Claude session s-1\n\n");
  request.interact = true;
  EXPECT_EQ(runner.output_filter(request), nullptr);
}

// The extractor returns the first session_id value it finds, exactly as written: case is kept,
// blanks around the colon are allowed, the surrounding text need not be JSON, and an empty value
// counts as no id.
TEST(ClaudeRunner, SessionIdIsTakenAsWritten) {
  const SessionIdExtractor extract = ClaudeRunner().session_id_extractor();
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"init event, not normalised",
       R"({"type":"system","subtype":"init","session_id":"1F7119E8-9AFA-4994-924B-B7C104A53FE3"})",
       "1F7119E8-9AFA-4994-924B-B7C104A53FE3"},
      {"blanks around the colon", "log: \"session_id\" :  \"not-a-uuid\" rest", "not-a-uuid"},
      {"first of several lines", "plain text\n{\"session_id\":\"a\"}\n{\"session_id\":\"b\"}\n", "a"},
      // An escaped key is missed by the text rule but read from the JSON line.
      {"escaped key in a JSON line", "  {\"session\\u005fid\": \"from-json\"}\n", "from-json"},
      {"empty value", R"({"session_id":""})", std::nullopt},
      {"none", "{\"type\":\"assistant\"}\nno id\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.text), c.id) << c.name;
}

// Servers render in the given order, each as an http entry, with two-space indentation and a
// closing newline. Merged into a user's parsed file, the user's other keys and other servers are
// kept, and a server with a clashing name ends up with the run's type and url.
TEST(ClaudeMcpConfig, RendersServersInOrderAndMergesAUserFile) {
  const std::vector<McpServerUrl> servers = {{"opforge-run-eval", kMcpUrl}, {"second", "http://h/2"}};
  EXPECT_EQ(render_claude_mcp_config(servers),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"opforge-run-eval\": {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:40123/mcp\"\n"
            "    },\n"
            "    \"second\": {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://h/2\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  const Json user = Json::parse(R"({"mcpServers":{"mine":{"command":"x"},"second":{"url":"old"}},"other":1})");
  // Both sides are parsed before comparing, so the key order of the merged output does not matter.
  EXPECT_EQ(Json::parse(render_claude_mcp_config(servers, user)),
            Json::parse(R"({"mcpServers":{"mine":{"command":"x"},"second":{"type":"http","url":"http://h/2"},)"
                        R"("opforge-run-eval":{"type":"http","url":"http://127.0.0.1:40123/mcp"}},"other":1})"));
}

TEST(ClaudeMcpConfig, CleanupRemovesOnlyWhatTheRunAdded) {
  const std::vector<McpServerUrl> servers = {{"opforge-run-eval", kMcpUrl}};
  {  // No .claude/ before: file and folder go again.
    TempDir dir;
    const ClaudeMcpConfigState state = prepare_claude_mcp_config(dir.path(), servers);
    EXPECT_EQ(read_file(dir / ".claude/mcp.json"), render_claude_mcp_config(servers));
    EXPECT_TRUE(cleanup_claude_mcp_config(state).empty());
    EXPECT_FALSE(fs::exists(dir / ".claude"));
  }
  {  // A .claude/ with the staged skills stays.
    TempDir dir;
    write_file(dir / ".claude/skills/s/SKILL.md", "x");
    const ClaudeMcpConfigState state = prepare_claude_mcp_config(dir.path(), servers);
    EXPECT_TRUE(cleanup_claude_mcp_config(state).empty());
    EXPECT_FALSE(fs::exists(dir / ".claude/mcp.json"));
    EXPECT_TRUE(fs::exists(dir / ".claude/skills/s/SKILL.md"));
  }
  {  // Nothing is written when no server is named.
    TempDir dir;
    // With an empty server list prepare creates nothing, and cleanup of that state still succeeds.
    const ClaudeMcpConfigState state = prepare_claude_mcp_config(dir.path(), {});
    EXPECT_FALSE(fs::exists(dir / ".claude"));
    EXPECT_TRUE(cleanup_claude_mcp_config(state).empty());
  }
}

// Runs once with valid JSON and once with text that is not JSON. In both, the live file holds the
// run's server during the run and the original bytes sit in mcp.json.opforge-backup; cleanup puts
// them back byte for byte and deletes the backup.
TEST(ClaudeMcpConfig, AUserFileIsSetAsideAndComesBackUnchanged) {
  const std::vector<McpServerUrl> servers = {{"opforge-run-eval", kMcpUrl}};
  for (const std::string& user_text : {std::string("{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n"),
                                      std::string("not json at all")}) {
    TempDir dir;
    write_file(dir / ".claude/mcp.json", user_text);
    const ClaudeMcpConfigState state = prepare_claude_mcp_config(dir.path(), servers);
    const Json during = Json::parse(read_file(dir / ".claude/mcp.json"));
    EXPECT_EQ(during["mcpServers"]["opforge-run-eval"]["url"], kMcpUrl) << user_text;
    EXPECT_EQ(read_file(dir / ".claude/mcp.json.opforge-backup"), user_text);
    // A second run while the first one's backup is still there is refused
    // and touches nothing.
    EXPECT_THROW(prepare_claude_mcp_config(dir.path(), servers), RuntimeError);
    EXPECT_TRUE(cleanup_claude_mcp_config(state).empty());
    EXPECT_EQ(read_file(dir / ".claude/mcp.json"), user_text);
    EXPECT_FALSE(fs::exists(dir / ".claude/mcp.json.opforge-backup"));
  }
}

// Runs the runner against the fake claude in a temporary workspace.
struct FakeClaudeRun {
  // Members are built in declaration order, so dir must stay above agent, which is constructed
  // from dir's path.
  TempDir dir;
  FakeAgentSetup agent{dir.path()};
  AgentRequest request;
  StringSink out;
  StringSink err;

  // Creates dir/ws as the workspace and passes the fake agent's environment to the spawned process
  // through extra_env.
  FakeClaudeRun() {
    fs::create_directories(workspace());
    request = request_for(CommandKind::GEN_EVAL);
    request.workdir = workspace();
    request.extra_env = agent.env();
  }
  [[nodiscard]] fs::path workspace() const { return dir / "ws"; }
  AgentResult run() {
    // The runner is pointed at the fake claude binary and given resolve_for_test in place of the
    // real server lookup.
    ClaudeRunner runner((agent.bin_dir() / "claude").string(), 0, resolve_for_test);
    return runner.run(request, out, err);
  }
};

// The fake records each call's argv together with a snapshot of .claude/mcp.json taken while it
// ran. Once run returns, the whole .claude folder is gone, because the workspace had none
// beforehand.
TEST(ClaudeRunner, McpConfigLivesExactlyAsLongAsTheRun) {
  FakeClaudeRun fake;
  fake.request.mcp_servers = std::vector<std::string>{"opforge-run-eval"};
  fake.request.stream_output = false;
  const AgentResult result = fake.run();
  ASSERT_EQ(result.return_code, 0) << result.stderr_text;

  const std::vector<Json> calls = fake.agent.records();
  // Exactly one recorded call means the fake binary ran once.
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> argv = calls[0]["argv"];
  const fs::path config = fake.workspace() / ".claude/mcp.json";
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--mcp-config=" + config.string());
  EXPECT_EQ(calls[0]["snapshots"][".claude/mcp.json"],
            render_claude_mcp_config({{"opforge-run-eval", kMcpUrl}}));
  EXPECT_FALSE(fs::exists(fake.workspace() / ".claude"));
  // The replayed stream came back rendered, with the session id.
  EXPECT_NE(result.stdout_text.find("[tool:start] Bash\n  command: cat relu.py"), std::string::npos)
      << result.stdout_text;
  // The session id is read from the replayed stream; the expected value is the id as that stream
  // carries it.
  EXPECT_EQ(result.session_id, "1f7119e8-9afa-4994-924b-b7c104a53fe3");
}

// In each mode the hint must appear exactly once and after Claude's refusal: buffered runs append
// it to stderr_text, while streaming runs write it to the out sink and leave it out of
// stderr_text.
TEST(ClaudeRunner, RootRefusalGetsOneHintLine) {
  const std::string refusal =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n";
  for (const bool streaming : {false, true}) {
    FakeClaudeRun fake;
    fake.request.stream_output = streaming;
    fake.request.disable_backend_retry = true;
    // The scenario prints the refusal to standard error and exits with code 1.
    fake.agent.set_scenario(
        {{"steps", Json::array({{{"action", "print"}, {"text", refusal}, {"stream", "stderr"}}})},
         {"exit_code", 1}});
    const AgentResult result = fake.run();
    EXPECT_EQ(result.return_code, 1);
    // Buffered: standard error is kept apart; streaming: the terminal mixes
    // both streams and the filter adds the line after the refusal.
    const std::string shown = streaming ? fake.out.text() : result.stderr_text;
    const std::size_t refused = shown.find("cannot be used with root/sudo privileges");
    const std::size_t hint = shown.find(std::string("\n") + kClaudeRootRefusalHint + "\n");
    ASSERT_NE(refused, std::string::npos) << streaming << ": " << shown;
    EXPECT_NE(hint, std::string::npos) << streaming << ": " << shown;
    EXPECT_GT(hint, refused);
    // find and rfind return the same position only when the hint occurs once.
    EXPECT_EQ(shown.find(kClaudeRootRefusalHint), shown.rfind(kClaudeRootRefusalHint));
    EXPECT_EQ(result.stderr_text.find(kClaudeRootRefusalHint) != std::string::npos, !streaming);
  }
}

// Any other failure passes through untouched: stderr_text is exactly what the fake printed, with
// no hint added.
TEST(ClaudeRunner, OtherFailuresGetNoHint) {
  FakeClaudeRun fake;
  fake.request.stream_output = false;
  fake.request.disable_backend_retry = true;
  fake.agent.set_scenario(
      {{"steps", Json::array({{{"action", "print"}, {"text", "API Error: 500\n"}, {"stream", "stderr"}}})},
       {"exit_code", 1}});
  const AgentResult result = fake.run();
  EXPECT_EQ(result.return_code, 1);
  EXPECT_EQ(result.stderr_text, "API Error: 500\n");
}

}  // namespace
}  // namespace opforge
