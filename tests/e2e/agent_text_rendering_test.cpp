// What reaches the user's terminal from an agent's event stream, through the
// binary with the fake agents: text decoded from JSON cannot drive the
// terminal, and our own notices start on a line of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/generation_fixture.hpp"

namespace opforge {
namespace {

using testing::CommandResult;

class AgentTextRenderingTest : public testing::GenerationFixture {};

// Sets the window title, clears the screen, rings the bell and opens a C1
// control sequence; the tab stays a tab.
const std::string kHostileText = "title\x1b]0;pwned\x07 clear\x1b[2J csi\xc2\x9b" "1m tab\tdone";
const std::string kHostileShown = "title^[]0;pwned^G clear^[[2J csi\\u009b1m tab\tdone";
// Output of the agent that is not JSON passes through as it is (the
// pseudo-terminal of a streaming run may end its line with a carriage return).
const std::string kRawText = "\x1b[1mraw bold\x1b[0m";

TEST_F(AgentTextRenderingTest, ControlCharactersInDecodedTextAreShownVisibly) {
  const std::vector<std::pair<std::string, Json>> agents = {
      {"codex", Json{{"type", "item.completed"},
                     {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", kHostileText}}}}},
      {"claude", Json{{"type", "assistant"},
                      {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", kHostileText}}})}}}}},
  };
  for (const auto& [agent, event] : agents) {
    agent_.set_scenario({{"steps", Json::array({{{"action", "print"}, {"text", kRawText + "\n"}},
                                                {{"action", "events"}, {"events", Json::array({event})}}})},
                         {"exit_code", 0}});
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-stream-output", "--log-tools"}}) {
      std::vector<std::string> args = {"gen-test", "-i", operator_file(), "--agent", agent};
      args.insert(args.end(), mode.begin(), mode.end());
      const CommandResult result = run(args, {}, {"OPFORGE_SHOW_OUTPUT_THINKING", "IS_SANDBOX"});
      const std::string label = agent + (mode.empty() ? " streaming" : " buffered");
      ASSERT_EQ(result.exit_code, 0) << label << "\n" << result.err;
      EXPECT_NE(result.out.find(kHostileShown), std::string::npos) << label << "\n" << result.out;
      EXPECT_NE(result.out.find(kRawText), std::string::npos) << label << "\n" << result.out;
      // The raw line's own two escapes are the only ones left.
      EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\x1b'), 2) << label << "\n" << result.out;
      EXPECT_EQ(result.out.find('\x07'), std::string::npos) << label;
      EXPECT_EQ(result.out.find("\xc2\x9b"), std::string::npos) << label;
      expect_restored();
    }
  }
}

TEST_F(AgentTextRenderingTest, ClaudeEndNoticeStartsOnItsOwnLine) {
  const Json message{{"type", "assistant"},
                     {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Hi."}}})}}}};
  agent_.set_scenario({{"steps", Json::array({{{"action", "events"}, {"events", Json::array({message})}},
                                              {{"action", "print"}, {"text", "partial-no-newline"}}})},
                       {"exit_code", 0}});
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--no-stream-output"}}) {
    std::vector<std::string> args = {"gen-test", "-i", operator_file(), "--agent", "claude"};
    args.insert(args.end(), mode.begin(), mode.end());
    const CommandResult result = run(args, {}, {"OPFORGE_SHOW_OUTPUT_THINKING", "IS_SANDBOX"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("partial-no-newline\n[think:full]\nNo Claude native thinking block was present"),
              std::string::npos)
        << result.out;
    expect_restored();
  }
}

}  // namespace
}  // namespace opforge
