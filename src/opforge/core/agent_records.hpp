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
#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Called repeatedly while an agent runs: absent when nothing moved outside
// the agent's own output since the last call, else the latest progress time.
using ProgressProbe = std::function<std::optional<double>()>;

struct AgentRequest {
  CommandKind command_kind = CommandKind::GEN_TEST;
  fs::path input_path;
  std::optional<fs::path> operator_path;
  std::optional<fs::path> output_path;
  std::optional<std::string> test_mode;
  std::optional<std::string> bench_mode;
  bool interact = false;
  bool verbose = false;
  bool stream_output = true;
  bool force_overwrite = false;
  std::string agent_name = "codex";
  std::string skill_name;
  std::string prompt;
  fs::path workdir;
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
  std::optional<EnvironmentMap> extra_env;
  std::optional<int> min_rounds;
  bool continue_optimize = false;
  bool no_agent_session = false;
  std::string round_mode = "checked";
  int round_batch_size = 5;
  int current_round = 1;
  int final_round = 1;
  std::optional<std::string> user_prompt;
  std::optional<std::vector<std::string>> staged_skill_names;
  std::optional<std::map<std::string, std::string>> staged_skill_sources;
  std::optional<fs::path> supervisor_report_path;
  std::string target_chip = "A5";
  std::string optimize_target = "kernel";
  std::string compiler_source_analysis = "off";
  std::optional<fs::path> compiler_source_path;
  std::optional<std::string> compiler_source_commit;
  bool enable_subagent = false;
  bool enable_agent_hooks = false;
  bool log_tools = false;
  bool enable_mcp = false;
  std::optional<std::vector<std::string>> mcp_servers;
  std::string show_output_label;
  std::string run_id;
  bool disable_backend_retry = false;
  ProgressProbe progress_probe;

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
