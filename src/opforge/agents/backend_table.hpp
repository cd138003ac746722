#pragma once
// Every agent backend in one table: its name, its runner, and the folder
// where it discovers skills in a workspace. Adding an agent is adding a row.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "opforge/agents/agent_runner.hpp"
#include "opforge/skills/skill_copies.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr std::size_t kAgentBackendCount = 6;

// The agents in table order, which is the order `--agent` offers them.
const std::array<std::string_view, kAgentBackendCount>& agent_names();

// A fresh runner for every request. Raises ValueError "Unsupported agent
// backend: {name}" for a name outside the table.
std::unique_ptr<AgentRunner> create_runner(const std::string& agent_name);

// Where the agent discovers skills. Raises ValueError "Unsupported skill
// backend: {name}" for a name outside the table.
const AgentSkillFolder& agent_skill_folder(std::string_view agent_name);

// Workspace-relative skills folder of an agent; an unknown agent is a
// programming error (KeyError).
fs::path staged_skill_dir(std::string_view agent_name);

}  // namespace opforge
