#pragma once
// The request that describes one agent launch and the result that answers it.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/command_kind.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/optimize_request_settings.hpp"
#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Called repeatedly while an agent runs: absent when nothing moved outside
// the agent's own output since the last call, else the latest progress time.
using ProgressProbe = std::function<std::optional<double>()>;

// One agent launch: what runners, the process layer, skill staging, traces
// and MCP need, plus the task facts the prompt is built from.
struct AgentRequest {
  CommandKind command_kind = CommandKind::GEN_TEST;
  fs::path input_path;
  std::optional<fs::path> output_path;
  std::optional<TestMode> test_mode;
  std::optional<BenchMode> bench_mode;
  bool force_overwrite = false;
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
  bool interact = false;
  bool verbose = false;
  bool stream_output = true;
  std::string agent_name = "codex";
  std::string prompt;
  fs::path workdir;
  std::optional<EnvironmentMap> extra_env;
  std::optional<std::vector<std::string>> staged_skill_names;
  std::optional<std::map<std::string, std::string>> staged_skill_sources;
  bool enable_agent_hooks = false;
  bool log_tools = false;
  std::optional<std::vector<std::string>> mcp_servers;
  std::string show_output_label;
  std::string run_id;
  bool disable_backend_retry = false;
  ProgressProbe progress_probe;
  std::optional<OptimizeRequestSettings> optimize;

  // Only an optimize run keeps its agent session, unless its settings say not to.
  [[nodiscard]] bool keeps_agent_session() const {
    return command_kind == CommandKind::OPTIMIZE && !(optimize && optimize->no_agent_session);
  }

  // A copy with only the prompt replaced.
  [[nodiscard]] AgentRequest with_prompt(std::string new_prompt) const {
    AgentRequest copy = *this;
    copy.prompt = std::move(new_prompt);
    return copy;
  }
};

struct AgentResult {
  int return_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool stalled = false;
  std::optional<std::string> session_id;
  bool retryable_failure = false;

  [[nodiscard]] bool succeeded() const { return return_code == 0 && !stalled; }
};

// Shows a finished result: stdout unless it was streamed already, then stderr,
// each ending with a line break.
void render_result(const AgentResult& result, bool skip_stdout,
                   OutputSink& out = standard_output(), OutputSink& err = standard_error());

}  // namespace opforge
