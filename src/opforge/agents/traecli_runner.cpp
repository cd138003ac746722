/*
 * Builds the agent's argument list: the executable and the prompt when interactive, otherwise with
 * "--print" and "--yolo" ahead of the prompt.
 */
#include "opforge/agents/traecli_runner.hpp"

namespace opforge {

TraeCLIRunner::TraeCLIRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : AgentRunner(std::move(executable), stall_timeout_seconds) {}

std::vector<std::string> TraeCLIRunner::build_command(const AgentRequest& request) const {
  if (request.interact) return {executable(), request.prompt};
  return {executable(), "--print", "--yolo", request.prompt};
}

}  // namespace opforge
