/*
 * Checks that create_runner maps six backend names to their runner classes and rejects any other
 * name with ValueError, that it validates the stall timeout taken from the environment, and that
 * staged_skill_dir gives each agent's skill folder or throws KeyError.
 */
#include <gtest/gtest.h>

#include "opforge/agents/backend_table.hpp"
#include "opforge/agents/claude/claude_runner.hpp"
#include "opforge/agents/codex/codex_runner.hpp"
#include "opforge/agents/opencode/opencode_runner.hpp"
#include "opforge/agents/openhands_runner.hpp"
#include "opforge/agents/pi_runner.hpp"
#include "opforge/agents/traecli_runner.hpp"
#include "opforge/core/errors.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;

TEST(BackendTable, KnowsTheSixNames) {
  // dynamic_cast yields nullptr unless the returned runner is of the named class or derives from
  // it, so each line ties one name to one class.
  EXPECT_NE(dynamic_cast<CodexRunner*>(create_runner("codex").get()), nullptr);
  EXPECT_NE(dynamic_cast<ClaudeRunner*>(create_runner("claude").get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenCodeRunner*>(create_runner("opencode").get()), nullptr);
  EXPECT_NE(dynamic_cast<PiRunner*>(create_runner("pi").get()), nullptr);
  EXPECT_NE(dynamic_cast<TraeCLIRunner*>(create_runner("traecli").get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenHandsRunner*>(create_runner("openhands").get()), nullptr);
  // A try block instead of EXPECT_THROW lets the test check the exact message too; ADD_FAILURE
  // runs only if nothing was thrown.
  try {
    create_runner("gemini");
    ADD_FAILURE() << "an unknown backend was accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported agent backend: gemini");
  }
}

TEST(BackendTable, StallTimeoutComesFromTheEnvironment) {
  {
    const ScopedEnv zero(kStallTimeoutVariable, "0");
    // Zero passes the check and reaches the runner unchanged.
    EXPECT_EQ(create_runner("codex")->stall_timeout_seconds(), 0);
  }
  // A non-number and a negative number both fail when the runner is created, and the message
  // quotes the raw value.
  for (const char* bad : {"abc", "-5"}) {
    const ScopedEnv value(kStallTimeoutVariable, bad);
    try {
      create_runner("codex");
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("OPFORGE_STALL_TIMEOUT_SECONDS must be a non-negative integer, got '") +
                    bad + "'");
    }
  }
}

TEST(BackendTable, SkillFolderOfEachAgentAndUnknownAgent) {
  EXPECT_EQ(staged_skill_dir("codex"), fs::path(".codex/skills"));
  EXPECT_EQ(staged_skill_dir("traecli"), fs::path(".traecli/skills"));
  // An agent outside the table throws KeyError rather than yielding a default folder.
  EXPECT_THROW((void)staged_skill_dir("cursor"), KeyError);
}

}  // namespace
}  // namespace opforge
