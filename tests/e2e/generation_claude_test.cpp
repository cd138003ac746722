// gen-test through the binary with the fake claude: the command line Claude
// gets, the rendered stream-json the user sees, the trace, the exit status
// and a workspace that ends as it began plus the agent's own output.
#include <gtest/gtest.h>

#include "opforge/agents/claude/claude_root_refusal.hpp"
#include "support/generation_fixture.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::read_file;

namespace fs = std::filesystem;

// The first file under `root` whose name holds `part`.
fs::path find_file(const fs::path& root, const std::string& part) {
  // Recursive, so the match may sit in any subdirectory; with several matches, directory order
  // decides which is returned, and an empty path means none.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(part) != std::string::npos) return entry.path();
  }
  return {};
}

// Builds on GenerationFixture, which provides the workspace, operator_file(), run(), agent_ and
// expect_restored() used below.
class ClaudeGenerationTest : public testing::GenerationFixture {
 protected:
  CommandResult gen_test(std::vector<std::string> extra_args = {}) const {
    std::vector<std::string> args = {"gen-test", "-i", operator_file(), "--agent", "claude"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return run(args, {}, {"OPFORGE_SHOW_OUTPUT_THINKING", "IS_SANDBOX"});
  }
};

// Replays a recorded stream, writes test_relu.py and exits with the given code; the written file
// is the only change the restored workspace may keep.
Json replay_and_write(const std::string& fixture, int exit_code) {
  return {{"steps", Json::array({{{"action", "replay"}, {"fixture", fixture}},
                                 {{"action", "write_file"}, {"path", "test_relu.py"}, {"text", "def test(): pass\n"}}})},
          {"exit_code", exit_code}};
}

TEST_F(ClaudeGenerationTest, StreamingRunShowsTheRenderedStream) {
  agent_.set_scenario(replay_and_write("claude-stream-json.stdout", 0));
  const CommandResult result = gen_test();
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // Exactly one launch, so no retry happened.
  const std::vector<Json> calls = agent_.records("invocation");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> argv = calls[0]["argv"];
  ASSERT_FALSE(argv.empty());
  // The prompt is the last argument; what is left must match the fixed flag list exactly.
  const std::string prompt = argv.back();
  argv.pop_back();
  EXPECT_EQ(argv, (std::vector<std::string>{"claude", "--print", "--dangerously-skip-permissions",
                                            "--output-format", "stream-json", "--verbose", "--debug-file",
                                            "/dev/null"}));
  EXPECT_EQ(prompt.rfind("Generate correctness tests for the operator file.\n", 0), 0u) << prompt;
  // Files the agent saw when it started show the skill staged in the agent's own settings
  // directory.
  const std::vector<std::string> seen = calls[0]["workspace_files"];
  EXPECT_NE(std::find(seen.begin(), seen.end(), ".claude/skills/triton-npu-gen-test/SKILL.md"), seen.end());
  // Standard input was not left open for the agent.
  EXPECT_NE(calls[0]["stdin"]["state"], "open");

  // Rendered blocks from the replayed stream, including the note printed for a stream with no
  // thinking block.
  for (const char* block : {"[system] Claude session 1f7119e8-9afa-4994-924b-b7c104a53fe3\n",
                            "[tool:start] Bash\n  command: cat relu.py\n  kind: local_command\n",
                            "[tool:start] Write\n  file_path: /home/dev/relu-ws/test_relu.py\n",
                            "[result] success duration=460ms turns=3 stop=end_turn\n",
                            "No Claude native thinking block was present in stdout."}) {
    EXPECT_NE(result.out.find(block), std::string::npos) << block << "\n" << result.out;
  }
  // No raw event JSON reached the user.
  EXPECT_EQ(result.out.find("\"type\":"), std::string::npos) << "raw JSON shown";
  const std::string done = "Done: I read relu.py and wrote test_relu.py";
  // The first and last occurrence are the same, so the final message appears once and is not
  // printed again after streaming.
  EXPECT_EQ(result.out.find(done), result.out.rfind(done));

  // The shown output is also saved to a log under opforge-logs.
  const fs::path log = find_file(workspace() / "opforge-logs", "show-output");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(read_file(log).find("[tool:start] Bash"), std::string::npos);
  // The workspace is back as it began, plus only the agent's test file.
  expect_restored({{"test_relu.py", "def test(): pass\n"}});
}

TEST_F(ClaudeGenerationTest, BufferedFailedRunIsRenderedTracedAndItsStatusKept) {
  // The agent's exit code 3 becomes opforge's own exit status.
  agent_.set_scenario(replay_and_write("claude-stream-json-thinking-failcmd.stdout", 3));
  const CommandResult result = gen_test({"--no-stream-output", "--log-tools"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  // Captured output is the rendered timeline, printed once.
  EXPECT_NE(result.out.find("[think:full]\nThe user wants tests for relu; read the file first.\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[tool:end] Bash error in "), std::string::npos);
  EXPECT_NE(result.out.find(" rc=1\n  error: Exit code 1\n"), std::string::npos);
  EXPECT_EQ(result.out.find("\"type\":"), std::string::npos);

  // tool-traces.jsonl holds one JSON event per line; each is parsed and recorded as "type:source".
  const fs::path trace = find_file(workspace() / "opforge-logs", "tool-traces.jsonl");
  ASSERT_FALSE(trace.empty());
  std::vector<std::string> kinds;
  const std::string text = read_file(trace);
  // Each event ends with a newline; start moves one past it to the next line.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const Json event = Json::parse(text.substr(start, end - start));
    kinds.push_back(event["type"].get<std::string>() + ":" + event.value("source", ""));
    if (event["type"] == "agent_invocation") {
      EXPECT_EQ(event["session_id"], "d7e81246-9fd5-48f2-8c09-5a1e08050638");
      EXPECT_EQ(event["return_code"], 3);
    }
    if (event["type"] == "command") {
      EXPECT_EQ(event["return_code"], 1);
    }
    start = end + 1;
  }
  // Events from the parsed native stream and the runner's own invocation event must all be
  // present.
  for (const char* kind : {"command:claude_native_json", "tool_call:claude_native_json", "agent_invocation:runner"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  expect_restored({{"test_relu.py", "def test(): pass\n"}});
}

TEST_F(ClaudeGenerationTest, RootRefusalEndsWithAHint) {
  // The agent prints its refusal of the skip-permissions flag under root on stderr and exits 1.
  agent_.set_scenario(
      {{"steps", Json::array({{{"action", "print"},
                               {"text", "--dangerously-skip-permissions cannot be used with root/sudo privileges "
                                        "for security reasons\n"},
                               {"stream", "stderr"}}})},
       {"exit_code", 1}});
  // Both the streaming and the buffered mode must add the hint.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--no-stream-output"}}) {
    const CommandResult result = gen_test(mode);
    EXPECT_EQ(result.exit_code, 1);
    // Searched in stdout and stderr together, since the mode may decide where the hint lands.
    const std::string all = result.out + result.err;
    EXPECT_NE(all.find(kClaudeRootRefusalHint), std::string::npos) << all;
    // First and last occurrence coincide, so the hint appears once.
    EXPECT_EQ(all.find(kClaudeRootRefusalHint), all.rfind(kClaudeRootRefusalHint));
    // A refused run leaves nothing behind.
    expect_restored();
  }
}

}  // namespace
}  // namespace opforge
