#pragma once
// The backend for the `traecli` agent program: a command line and nothing
// else. No workspace configuration, hooks or request-scoped MCP servers;
// its output is shown as it comes.
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/agent_runner.hpp"

namespace opforge {

class TraeCLIRunner : public AgentRunner {
 public:
  explicit TraeCLIRunner(std::string executable = "traecli",
                         std::optional<int> stall_timeout_seconds = std::nullopt);

  // Interactive: traecli <prompt>; otherwise traecli --print --yolo <prompt>.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;
};

}  // namespace opforge
