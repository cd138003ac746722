/*
 * Maps an agent name to a newly constructed backend with its default executable name and no stall
 * timeout. Names are matched exactly and case-sensitively.
 */
#include "opforge/agents/runner_factory.hpp"

#include "opforge/agents/claude/claude_runner.hpp"
#include "opforge/agents/codex/codex_runner.hpp"
#include "opforge/agents/opencode/opencode_runner.hpp"
#include "opforge/agents/openhands_runner.hpp"
#include "opforge/agents/pi_runner.hpp"
#include "opforge/agents/traecli_runner.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {

std::unique_ptr<AgentRunner> create_runner(const std::string& agent_name) {
  if (agent_name == "codex") return std::make_unique<CodexRunner>();
  if (agent_name == "opencode") return std::make_unique<OpenCodeRunner>();
  if (agent_name == "pi") return std::make_unique<PiRunner>();
  if (agent_name == "claude") return std::make_unique<ClaudeRunner>();
  if (agent_name == "openhands") return std::make_unique<OpenHandsRunner>();
  if (agent_name == "traecli") return std::make_unique<TraeCLIRunner>();
  // Any other name, the empty one included, ends here.
  throw ValueError("Unsupported agent backend: " + agent_name);
}

}  // namespace opforge
