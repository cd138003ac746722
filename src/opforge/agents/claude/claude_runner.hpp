#pragma once
// The backend for the `claude` agent program: its command lines, the
// request-scoped MCP configuration file, the stream-json output filter and
// its session id. It stages no hooks.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/agents/agent_runner.hpp"
#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

// The session id in Claude's output: the first `"session_id": "<value>"` in
// the text, else the `session_id` of the first line that is a JSON object
// holding a non-empty one. Taken as it is (no UUID normalisation).
std::optional<std::string> extract_claude_session_id(std::string_view text);

class ClaudeRunner : public AgentRunner {
 public:
  // Resolves the request's MCP server names to URLs for a workspace.
  using McpResolver = std::function<std::vector<McpServerUrl>(
      const std::filesystem::path&, const std::optional<std::vector<std::string>>&)>;

  explicit ClaudeRunner(std::string executable = "claude",
                        std::optional<int> stall_timeout_seconds = std::nullopt,
                        McpResolver resolve_mcp_servers = {});

  // Non-interactive: --print with stream-json output; the MCP configuration
  // as one argument "--mcp-config=<path>" (the option takes several values,
  // so a separate path would swallow the prompt). The prompt is last.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;
  [[nodiscard]] bool supports_mcp_servers() const override { return true; }
  [[nodiscard]] SessionIdExtractor session_id_extractor() const override;
  [[nodiscard]] std::unique_ptr<OutputFilter> output_filter(const AgentRequest& request) const override;

  // As the base, and when Claude refused to skip permissions as root, one
  // more line in the error output saying what to do.
  AgentResult run(const AgentRequest& request, OutputSink& out = standard_output(),
                  OutputSink& err = standard_error()) override;

 protected:
  // Writes .claude/mcp.json when the request names MCP servers; the scope
  // removes it (and restores a user's own file) when the run ends.
  std::unique_ptr<RunScope> prepare_run_context(const AgentRequest& request, OutputSink& err) override;

 private:
  McpResolver resolve_mcp_servers_;
};

}  // namespace opforge
