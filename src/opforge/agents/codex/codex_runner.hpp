#pragma once
// The backend for the `codex` agent program: its command lines, the
// request-scoped MCP configuration and hooks in the workspace, the output
// filter for its standard output and its session id.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/agent_runner.hpp"

namespace opforge {

class CodexRunner : public AgentRunner {
 public:
  explicit CodexRunner(std::string executable = "codex",
                       std::optional<int> stall_timeout_seconds = std::nullopt);

  // The prompt stays the last word; the run's `-c` overrides (MCP servers,
  // hooks, hook trust) stand just before it.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;
  [[nodiscard]] bool supports_mcp_servers() const override { return true; }
  [[nodiscard]] SessionIdExtractor session_id_extractor() const override;
  [[nodiscard]] std::unique_ptr<OutputFilter> output_filter(const AgentRequest& request) const override;

 protected:
  std::unique_ptr<RunScope> prepare_run_context(const AgentRequest& request, OutputSink& err) override;

 private:
  // Set while a run scope is open.
  std::vector<std::string> run_overrides_;
};

}  // namespace opforge
