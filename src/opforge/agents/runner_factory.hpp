#pragma once
// Maps an agent name to its backend; a fresh runner for every request.
#include <memory>
#include <string>

#include "opforge/agents/agent_runner.hpp"

namespace opforge {

// Raises ValueError "Unsupported agent backend: {name}" for a name outside
// codex, claude, opencode, pi, traecli and openhands.
std::unique_ptr<AgentRunner> create_runner(const std::string& agent_name);

}  // namespace opforge
