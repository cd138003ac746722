#pragma once
// The backend for the `pi` agent program. Pi gets no workspace configuration
// and no hooks; its output is shown as it comes, and it cannot take
// request-scoped MCP servers (the base refuses such requests).
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/agent_runner.hpp"

namespace opforge {

class PiRunner : public AgentRunner {
 public:
  explicit PiRunner(std::string executable = "pi",
                    std::optional<int> stall_timeout_seconds = std::nullopt);

  // pi [--print] --thinking high --no-extensions --no-skills --skill
  // <workspace>/.pi/skills [--no-session] <prompt>. Only an optimize launch
  // that wants to keep its session leaves out --no-session.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;
};

}  // namespace opforge
