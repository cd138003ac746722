// gen-test through the binary with the agents other than Codex: the command
// line each agent was given, what the user sees, the exit status, and that the
// workspace ends as it began plus the agent's own output.
#include <gtest/gtest.h>

#include <algorithm>

#include "opforge/core/environment.hpp"
#include "support/python312.hpp"
#include "support/generation_fixture.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// The file every fake agent scenario writes; expect_restored checks the workspace ends with
// exactly this file added.
const std::string kHarness = "def test_relu(): pass\n";

using testing::workspace_snapshot;

// Streaming runs the agent in a pseudo-terminal: its standard error arrives
// with its standard output, and lines end with "\r\n".
std::string without_cr(std::string text) {
  // Removes every '\r' so output from pseudo-terminal and pipe runs compares the same way.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  // Exact element match in a list, unlike a substring search.
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Tests drive a fake agent, agent_, through JSON scenarios and read back what it recorded for each
// launch: argv, stdin state, open descriptors, environment, workspace files and file snapshots.
class GenerationAgentsTest : public testing::GenerationFixture {
 protected:
  // The recorded output of `fixture`, then the harness written.
  static Json replay_and_write(const std::string& fixture, int exit_code = 0) {
    // Three steps in order: replay the fixture's recorded stdout, replay its recorded stderr on
    // stderr, then write test_relu.py; the fake then exits with `exit_code`.
    return {{"steps", Json::array({{{"action", "replay"}, {"fixture", fixture + ".stdout"}},
                                   {{"action", "replay"},
                                    {"fixture", fixture + ".stderr"},
                                    {"stream", "stderr"}},
                                   {{"action", "write_file"},
                                    {"path", "test_relu.py"},
                                    {"text", kHarness}}})},
            {"exit_code", exit_code}};
  }
};

TEST_F(GenerationAgentsTest, PiGetsItsSkillsFolderAndNoSession) {
  agent_.set_scenario(replay_and_write("pi-print"));
  const CommandResult result = run({"gen-test", "-i", operator_file(), "--agent", "pi"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const std::vector<Json> calls = invocations();
  // Exactly one launch is recorded, so the command does not retry or start the agent twice.
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> argv = calls[0]["argv"];
  const std::vector<std::string> head = {"pi", "--print", "--thinking", "high", "--no-extensions",
                                         "--no-skills", "--skill",
                                         (workspace() / ".pi/skills").string(), "--no-session"};
  // argv is the fixed head plus one last element, the prompt.
  ASSERT_EQ(argv.size(), head.size() + 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), argv.begin()));
  // rfind with start 0 matches only at position 0, so this checks the prompt begins with that
  // line.
  EXPECT_EQ(argv.back().rfind("Generate correctness tests for the operator file.\n", 0), 0u);
  const std::vector<std::string> seen = calls[0]["workspace_files"];
  // The skill is already staged inside the workspace when the agent starts.
  EXPECT_TRUE(contains(seen, ".pi/skills/triton-npu-gen-test/SKILL.md"));
  // The recorded stdin state must be something other than "open".
  EXPECT_NE(calls[0]["stdin"]["state"], "open");

  // Pi's text is shown once, as it came.
  const std::string done = "Done: I read relu.py and wrote test_relu.py with two assertions.\n";
  const std::string shown = without_cr(result.out);
  EXPECT_NE(shown.find(done), std::string::npos) << shown;
  // The first and last match being at the same index means the text appears exactly once, not
  // echoed a second time.
  EXPECT_EQ(shown.find(done), shown.rfind(done));
  expect_restored({{"test_relu.py", kHarness}});
}

TEST_F(GenerationAgentsTest, TraeCliRunsWithYoloAndPassesItsExitStatusOn) {
  // The same replay, but the fake exits with 3 and prints one more stderr line, which must still
  // reach the user.
  Json scenario = replay_and_write("pi-print", 3);
  scenario["steps"].push_back({{"action", "print"}, {"text", "traecli: model refused\n"},
                               {"stream", "stderr"}});
  agent_.set_scenario(scenario);
  const CommandResult result = run({"gen-test", "-i", operator_file(), "--agent", "traecli"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  const std::vector<std::string> argv = invocations().at(0)["argv"];
  // Three fixed words plus the prompt make the four arguments.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)),
            (std::vector<std::string>{"traecli", "--print", "--yolo"}));
  EXPECT_NE(result.out.find("Done: I read relu.py"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("traecli: model refused"), std::string::npos) << result.out;
  expect_restored({{"test_relu.py", kHarness}});
}

// The agent gets its three standard streams and nothing else of ours: not the
// show-output log being written while it streams, not a pipe to a helper.
TEST_F(GenerationAgentsTest, AgentInheritsNoDescriptorBeyondItsStandardStreams) {
  // Both modes run: the default streaming mode through a pseudo-terminal, and buffered mode with
  // --no-stream-output.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                               std::vector<std::string>{"--no-stream-output"}}) {
    SCOPED_TRACE(mode.empty() ? "streaming" : "buffered");
    // Removing the record file means invocations() holds only this iteration's launch.
    fs::remove(agent_.record_path());
    agent_.set_scenario(replay_and_write("pi-print"));
    std::vector<std::string> args = {"gen-test", "-i", operator_file(), "--agent", "pi"};
    args.insert(args.end(), mode.begin(), mode.end());
    const CommandResult result = run(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The fake reports the descriptors it found open beyond its standard streams; the list must be
    // empty.
    EXPECT_EQ(invocations().at(0)["open_fds"], Json::array()) << invocations().at(0).dump();
    // Removing the written harness returns the workspace to its baseline for the next iteration's
    // restore check.
    fs::remove(workspace() / "test_relu.py");
  }
}

// gen-bench and gen-eval go through the same workflow with every agent: each
// agent sees the command's own skill in its own folder, its exit status comes
// through, and the workspace ends as it began plus what the agent wrote.
TEST_F(GenerationAgentsTest, GenBenchAndGenEvalRunWithEveryCliAgent) {
  const struct {
    const char* agent;
    const char* fixture;  // recorded output in the agent's own format
  } agents[] = {{"claude", "claude-stream-json"}, {"opencode", "opencode-run"}, {"pi", "pi-print"},
                {"traecli", "pi-print"}};
  const struct {
    const char* command;
    const char* skill;
    const char* prompt_start;
  } commands[] = {{"gen-bench", "triton-npu-gen-bench", "Generate"},
                  {"gen-eval", "triton-npu-gen-eval-suite", "Repair the operator when needed"}};
  for (const auto& agent : agents) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(agent.agent) + " " + command.command);
      fs::remove(agent_.record_path());
      // Exit status 4 must come through unchanged for every agent and command pair.
      agent_.set_scenario(replay_and_write(agent.fixture, 4));
      const CommandResult result = run({command.command, "-i", operator_file(), "--agent", agent.agent});
      EXPECT_EQ(result.exit_code, 4) << result.err;
      const std::vector<Json> calls = invocations();
      ASSERT_EQ(calls.size(), 1u);
      const std::vector<std::string> argv = calls[0]["argv"];
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(argv.front(), agent.agent);
      EXPECT_NE(argv.back().find(command.prompt_start), std::string::npos) << argv.back();
      const std::vector<std::string> seen = calls[0]["workspace_files"];
      // The skill folder is named after the agent: e.g. claude with gen-bench needs
      // ".claude/skills/triton-npu-gen-bench/SKILL.md".
      EXPECT_TRUE(contains(seen, "." + std::string(agent.agent) + "/skills/" + command.skill + "/SKILL.md"));
      EXPECT_NE(without_cr(result.out).find("relu.py"), std::string::npos) << result.out;
      expect_restored({{"test_relu.py", kHarness}});
      fs::remove(workspace() / "test_relu.py");
    }
  }
}

// gen-eval stages the run-eval skill, so --enable-mcp asks for its MCP server.
TEST_F(GenerationAgentsTest, PiAndTraeRefuseRunScopedMcpServersWithoutLaunching) {
  // The scenario is set once; since neither agent may be launched, it is never used.
  agent_.set_scenario(replay_and_write("pi-print"));
  for (const std::string agent_name : {"pi", "traecli"}) {
    SCOPED_TRACE(agent_name);
    const CommandResult result =
        run({"gen-eval", "-i", operator_file(), "--agent", agent_name, "--enable-mcp"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(agent_name + " backend does not support request-scoped MCP servers."),
              std::string::npos)
        << result.err;
    // The refusal comes before launch: nothing is recorded and the workspace is unchanged.
    EXPECT_TRUE(invocations().empty());
    expect_restored();
  }
}


// OpenCode makes these in .opencode/ during a run; the fake does the same.
Json opencode_run_files() {
  // Four files the fake writes under .opencode during a run; the restore check afterwards requires
  // all of them removed.
  return Json::array({{{"action", "write_file"}, {"path", ".opencode/.gitignore"}, {"text", "node_modules\n"}},
                      {{"action", "write_file"}, {"path", ".opencode/package.json"}, {"text", "{}\n"}},
                      {{"action", "write_file"},
                       {"path", ".opencode/node_modules/@opencode-ai/plugin/package.json"},
                       {"text", "{}\n"}},
                      {{"action", "write_file"}, {"path", ".opencode/bun.lock"}, {"text", "{}\n"}}});
}

TEST_F(GenerationAgentsTest, OpenCodeRunsPureWithItsConfigAndLeavesNoTrace) {
  Json scenario = replay_and_write("opencode-run");
  for (const Json& step : opencode_run_files()) scenario["steps"].push_back(step);
  agent_.set_scenario(scenario);
  const CommandResult result = run({"gen-test", "-i", operator_file(), "--agent", "opencode"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const Json call = invocations().at(0);
  const std::vector<std::string> argv = call["argv"];
  // Without --log-tools the run passes --pure; the prompt is the one further argument.
  const std::vector<std::string> head = {"opencode", "run", "--dir", workspace().string(),
                                         "--dangerously-skip-permissions", "--pure", "--thinking"};
  ASSERT_EQ(argv.size(), head.size() + 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), argv.begin()));
  EXPECT_NE(call["stdin"]["state"], "open");
  const std::vector<std::string> seen = call["workspace_files"];
  EXPECT_TRUE(contains(seen, ".opencode/skills/triton-npu-gen-test/SKILL.md"));
  // The config is read from the snapshot the fake took during the run, i.e. the staged file, which
  // is gone once the run ends.
  const Json config = parse_json(call["snapshots"][".opencode/opencode.json"].get<std::string>());
  EXPECT_EQ(config["$schema"], "https://opencode.ai/config.json");
  EXPECT_EQ(config["agent"]["build"]["permission"]["task"]["general"], "deny");
  // No --enable-mcp was given, so the staged config declares no MCP servers.
  EXPECT_FALSE(config.contains("mcp"));

  EXPECT_NE(result.out.find("Done: I read relu.py and wrote test_relu.py"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Wrote file successfully."), std::string::npos) << result.out;
  // Only test_relu.py remains, so every .opencode file the run staged or the fake wrote was
  // removed.
  expect_restored({{"test_relu.py", kHarness}});
}

TEST_F(GenerationAgentsTest, OpenCodeWithToolLoggingKeepsTheUsersConfigAndFiles) {
  const std::string user_config = "{\n  \"model\": \"mine/model\"\n}\n";
  // The user's own config, lock file and skill are present before the run and must survive it
  // unchanged.
  write_file(workspace() / ".opencode/opencode.json", user_config);
  write_file(workspace() / ".opencode/bun.lock", "user lock\n");
  write_file(workspace() / ".opencode/skills/own-skill/SKILL.md", "---\nname: own\n---\n");
  // The baseline is taken again after these files are added, so expect_restored compares against a
  // workspace that includes them.
  before_ = workspace_snapshot(workspace());
  Json scenario = replay_and_write("opencode-run");
  for (const Json& step : opencode_run_files()) {
    // The bun.lock write is left out so the user's lock file keeps its contents through the run.
    if (step["path"] != ".opencode/bun.lock") scenario["steps"].push_back(step);
  }
  agent_.set_scenario(scenario);
  const CommandResult result =
      run({"gen-test", "-i", operator_file(), "--agent", "opencode", "--log-tools"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const Json call = invocations().at(0);
  const std::vector<std::string> argv = call["argv"];
  // With --log-tools the run drops --pure and stages a plugin and a policy file instead.
  EXPECT_FALSE(contains(argv, "--pure"));
  const std::vector<std::string> seen = call["workspace_files"];
  EXPECT_TRUE(contains(seen, ".opencode/plugins/opforge-hook-guard.js"));
  EXPECT_TRUE(contains(seen, ".opencode/opforge-hooks/policy.json"));
  // During the run the agent sees the user's config byte for byte, not a staged one.
  EXPECT_EQ(call["snapshots"][".opencode/opencode.json"], user_config);
  // The run id the agent receives starts with "generate-".
  EXPECT_EQ(call["env"]["OPFORGE_OTEL_RUN_ID"].get<std::string>().rfind("generate-", 0), 0u);
  EXPECT_NE(result.err.find("Warning: Existing OpenCode workspace config detected; skipping staged config: " +
                            (workspace() / ".opencode/opencode.json").string()),
            std::string::npos)
      << result.err;
  // The user's files are still there and the staged plugin and policy are gone.
  expect_restored({{"test_relu.py", kHarness}});
}

class OpenHandsGenerationTest : public GenerationAgentsTest {
 protected:
  void SetUp() override {
    // The check comes before the base SetUp, so a machine without Python 3.12 or newer skips the
    // test before any workspace is prepared.
    if (testing::python_312().empty()) GTEST_SKIP() << "no Python 3.12 or newer for the SDK stand-in";
    GenerationAgentsTest::SetUp();
  }
  [[nodiscard]] std::map<std::string, std::string> sdk_env() const {
    return {{"PYTHONPATH", testing::openhands_stand_in_sdk().string()},
            {"OPFORGE_OPENHANDS_PYTHON", testing::python_312()},
            {"OPFORGE_FAKE_OPENHANDS_SCENARIO", (dir_ / "openhands-scenario.json").string()},
            {"OPFORGE_FAKE_OPENHANDS_RECORD", (dir_ / "openhands-record.jsonl").string()},
            {"LLM_API_KEY", "sk-e2e-secret-7731"},
            {"LLM_MODEL", "openai/test-model"}};
  }
  void plan(const Json& scenario) const { write_file(dir_ / "openhands-scenario.json", scenario.dump()); }
};

TEST_F(OpenHandsGenerationTest, GenTestRunsTheConversationWithTheStagedSkills) {
  // One event is a plain string and one an object with "content"; both become output lines, and
  // the "final" text is not printed.
  plan({{"events", Json::array({"Reading relu.py", {{"content", "Wrote test_relu.py"}}})}, {"final", "Done"}});
  const CommandResult result =
      run({"gen-test", "-i", operator_file(), "--agent", "openhands", "--verbose"}, sdk_env());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Reading relu.py\nWrote test_relu.py\n");
  // Verbose output logs the launch with '<prompt>' in place of the prompt text.
  EXPECT_NE(result.err.find("[command] openhands sdk '<prompt>'"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("sk-e2e-secret-7731"), std::string::npos);

  const std::string records = read_file(dir_ / "openhands-record.jsonl");
  EXPECT_NE(records.find(".openhands/skills/triton-npu-gen-test/SKILL.md"), std::string::npos) << records;
  EXPECT_NE(records.find("Generate correctness tests for the operator file."), std::string::npos);
  expect_restored();
}

TEST_F(OpenHandsGenerationTest, GenBenchAndGenEvalStageTheirOwnSkills) {
  plan({{"events", Json::array({"Working"})}, {"final", "Done"}});
  for (const auto& [command, skill] : {std::pair<std::string, std::string>{"gen-bench", "triton-npu-gen-bench"},
                                       {"gen-eval", "triton-npu-gen-eval-suite"}}) {
    // Each command starts with no record file, so the search below sees only its own run.
    fs::remove(dir_ / "openhands-record.jsonl");
    const CommandResult result = run({command, "-i", operator_file(), "--agent", "openhands"}, sdk_env());
    ASSERT_EQ(result.exit_code, 0) << command << ": " << result.err;
    EXPECT_EQ(result.out, "Working\n") << command;
    const std::string records = read_file(dir_ / "openhands-record.jsonl");
    EXPECT_NE(records.find(".openhands/skills/" + skill + "/SKILL.md"), std::string::npos) << records;
    EXPECT_EQ((result.out + result.err + records).find("sk-e2e-secret-7731"), std::string::npos) << command;
    expect_restored();
  }
}

TEST_F(OpenHandsGenerationTest, FailuresEndWithStatusOneAndTheMessage) {
  plan({{"leak_key", true}});
  const CommandResult leaked = run({"gen-test", "-i", operator_file(), "--agent", "openhands"}, sdk_env());
  EXPECT_EQ(leaked.exit_code, 1);
  EXPECT_NE(leaked.err.find("OpenHands backend failed: authentication failed for key ***"), std::string::npos)
      << leaked.err;
  EXPECT_EQ((leaked.out + leaked.err).find("sk-e2e-secret-7731"), std::string::npos);
  expect_restored();

  std::map<std::string, std::string> no_model = sdk_env();
  // A model of only spaces is refused like an unset one.
  no_model["LLM_MODEL"] = "  ";
  const CommandResult refused = run({"gen-test", "-i", operator_file(), "--agent", "openhands"}, no_model);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("OpenHands backend requires LLM_MODEL to be set."), std::string::npos) << refused.err;

  const CommandResult interactive =
      run({"gen-test", "-i", operator_file(), "--agent", "openhands", "--interact"}, sdk_env());
  // --interact is refused with status 2.
  EXPECT_EQ(interactive.exit_code, 2);
  EXPECT_NE(interactive.err.find("OpenHands backend does not support --interact yet."), std::string::npos);
  expect_restored();
}

}  // namespace
}  // namespace opforge
