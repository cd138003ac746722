#include "opforge/agents/pi_runner.hpp"

namespace opforge {

PiRunner::PiRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : AgentRunner(std::move(executable), stall_timeout_seconds) {}

std::vector<std::string> PiRunner::build_command(const AgentRequest& request) const {
  std::vector<std::string> command{executable()};
  if (!request.interact) command.emplace_back("--print");
  // Only the skills staged for this run: Pi's own extensions and skill
  // discovery stay off.
  command.insert(command.end(), {"--thinking", "high", "--no-extensions", "--no-skills", "--skill",
                                 (request.workdir / ".pi" / "skills").string()});
  if (!request.keeps_agent_session()) command.emplace_back("--no-session");
  command.push_back(request.prompt);
  return command;
}

}  // namespace opforge
