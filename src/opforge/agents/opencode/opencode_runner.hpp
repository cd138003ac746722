#pragma once
// The backend for the `opencode` agent program: its command lines, the
// workspace configuration .opencode/opencode.json (primary agents kept from
// delegating to OpenCode's own subagents, and the run's MCP servers), and the
// guard plugin that enforces the read policy and records tool use.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/agent_runner.hpp"
#include "opforge/mcp/mcp_server_url.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kOpenCodeConfigSchema = "https://opencode.ai/config.json";

// <workspace>/.opencode/opencode.json
fs::path opencode_config_path(const fs::path& workdir);

// The configuration object: $schema, agent.build and agent.plan as primary
// agents whose `task` permission denies the "general" and "explore"
// subagents, and `mcp` with one remote entry per server when there are any.
Json build_opencode_config(const std::vector<McpServerUrl>& servers);

// Files OpenCode itself makes in .opencode/ during a run (its .gitignore and
// the install of its plugin package). Clean-up removes those the run made and
// keeps those that were there before.
inline constexpr std::array<const char*, 4> kOpenCodeRunFiles = {".gitignore", "package.json",
                                                                 "node_modules", "bun.lock"};

class OpenCodeRunner : public AgentRunner {
 public:
  explicit OpenCodeRunner(std::string executable = "opencode",
                          std::optional<int> stall_timeout_seconds = std::nullopt);

  [[nodiscard]] bool supports_mcp_servers() const override { return true; }
  // --pure switches every plugin off, the guard included, so it is given
  // only while no hooks are staged.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;

 protected:
  std::unique_ptr<RunScope> prepare_run_context(const AgentRequest& request, OutputSink& err) override;
};

}  // namespace opforge
