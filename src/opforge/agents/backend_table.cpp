/*
 * Maps an agent name to its backend row with a linear search over one fixed table. From that row
 * it builds a runner, returns the skill folder record, or returns the workspace-relative skills
 * path. The name list is derived at compile time from the same table, so names and rows cannot
 * drift apart. Every lookup that misses throws: create_runner and agent_skill_folder raise
 * ValueError, and staged_skill_dir raises KeyError.
 */
#include "opforge/agents/backend_table.hpp"

#include <fmt/format.h>

#include "opforge/agents/claude/claude_runner.hpp"
#include "opforge/agents/codex/codex_runner.hpp"
#include "opforge/agents/opencode/opencode_runner.hpp"
#include "opforge/agents/openhands_runner.hpp"
#include "opforge/agents/pi_runner.hpp"
#include "opforge/agents/traecli_runner.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

struct AgentBackend {
  std::string_view name;
  // A factory function pointer rather than a runner object keeps the table constexpr and gives a
  // fresh runner on each call.
  std::unique_ptr<AgentRunner> (*make_runner)();
  AgentSkillFolder skills;
};

// Each instantiation is a plain function with no captures, so its address fits make_runner.
template <typename Runner>
std::unique_ptr<AgentRunner> new_runner() {
  return std::make_unique<Runner>();
}

// Rows in `--agent` order. OpenCode never owns its skills folder: each
// staged skill is a copy of its own, removed one by one.
constexpr std::array<AgentBackend, kAgentBackendCount> kBackends = {{
    {"codex", new_runner<CodexRunner>, {".codex/skills", true}},
    {"opencode", new_runner<OpenCodeRunner>, {".opencode/skills", false}},
    {"pi", new_runner<PiRunner>, {".pi/skills", true}},
    {"claude", new_runner<ClaudeRunner>, {".claude/skills", true}},
    {"openhands", new_runner<OpenHandsRunner>, {".openhands/skills", true}},
    {"traecli", new_runner<TraeCLIRunner>, {".traecli/skills", true}},
}};

// An immediately invoked lambda copies each row's name by index, so agent_names() returns the
// names in table order with no runtime setup.
constexpr std::array<std::string_view, kAgentBackendCount> kNames = [] {
  std::array<std::string_view, kAgentBackendCount> names{};
  for (std::size_t i = 0; i < kBackends.size(); ++i) names[i] = kBackends[i].name;
  return names;
}();

// The first row whose name matches wins. Returning nullptr leaves each caller to throw its own
// error type and message.
const AgentBackend* find_backend(std::string_view agent_name) {
  for (const AgentBackend& backend : kBackends) {
    if (backend.name == agent_name) return &backend;
  }
  return nullptr;
}

}  // namespace

const std::array<std::string_view, kAgentBackendCount>& agent_names() { return kNames; }

std::unique_ptr<AgentRunner> create_runner(const std::string& agent_name) {
  const AgentBackend* backend = find_backend(agent_name);
  if (backend == nullptr) throw ValueError("Unsupported agent backend: " + agent_name);
  return backend->make_runner();
}

const AgentSkillFolder& agent_skill_folder(std::string_view agent_name) {
  const AgentBackend* backend = find_backend(agent_name);
  if (backend == nullptr) throw ValueError(fmt::format("Unsupported skill backend: {}", agent_name));
  return backend->skills;
}

// Only the skills_dir field is used; the ownership flag in the folder record plays no part here.
fs::path staged_skill_dir(std::string_view agent_name) {
  const AgentBackend* backend = find_backend(agent_name);
  if (backend == nullptr) throw KeyError(fmt::format("no skills folder for agent {}", agent_name));
  return fs::path(backend->skills.skills_dir);
}

}  // namespace opforge
