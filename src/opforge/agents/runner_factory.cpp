#include "opforge/agents/runner_factory.hpp"

#include <array>
#include <fmt/format.h>

#include "opforge/agents/claude_runner.hpp"
#include "opforge/agents/codex_runner.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {

std::unique_ptr<AgentRunner> create_runner(const std::string& agent_name) {
  if (agent_name == "codex") return std::make_unique<CodexRunner>();
  if (agent_name == "claude") return std::make_unique<ClaudeRunner>();
  static constexpr std::array<const char*, 5> kPlannedBackends = {"opencode", "pi", "claude",
                                                                  "openhands", "traecli"};
  for (const char* planned : kPlannedBackends) {
    if (agent_name == planned) {
      throw RuntimeError(
          fmt::format("The {} agent backend is not available in this build.", agent_name));
    }
  }
  throw ValueError("Unsupported agent backend: " + agent_name);
}

}  // namespace opforge
