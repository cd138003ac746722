#pragma once
// Harness generation (gen-test, gen-bench, gen-eval): one agent writes the
// test and/or benchmark harness of one operator. The request builder and the
// run are shared with the batch command.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/command_kind.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct GenerationOptions {
  bool interact = false;
  bool verbose = false;
  bool stream_output = true;
  bool force_overwrite = false;
  std::string agent_name = "codex";
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
  std::optional<std::string> output;
  std::optional<TestMode> test_mode;
  std::optional<BenchMode> bench_mode;
  std::optional<std::string> prompt;  // the user's --prompt text
  bool log_tools = false;
  bool enable_mcp = false;
};

// An explicit output expanded and made absolute; otherwise the default of
// gen-test, gen-bench and optimize; none for every other command.
std::optional<fs::path> resolve_generation_output_path(CommandKind command_kind,
                                                       const fs::path& input_path,
                                                       const std::optional<std::string>& explicit_output,
                                                       const std::optional<TestMode>& test_mode);

// Clears the way for the agent's output: refuses a directory or (without
// force) an existing file with a ParserExit-ready ValueError message, and
// deletes what force allows. Returns one message per removed file.
std::vector<std::string> prepare_generation_targets(CommandKind command_kind, const fs::path& input_path,
                                                    const std::optional<fs::path>& output_path,
                                                    const std::optional<TestMode>& test_mode,
                                                    bool force_overwrite);

// The request of an agent-driven workspace command (generation, convert),
// its prompt built from the request itself and its run id opened by
// `run_id_prefix`.
AgentRequest build_workspace_agent_request(CommandKind command_kind, const fs::path& input_path,
                                          const fs::path& workdir, const GenerationOptions& options,
                                          const std::optional<fs::path>& output_path,
                                          const std::string& run_id_prefix);

// The request with its prompt built from the request itself.
AgentRequest build_generation_request(CommandKind command_kind, const fs::path& input_path,
                                      const fs::path& workdir, const GenerationOptions& options);

// Stages the skills, runs the agent, writes the tool-trace summary and
// removes the staged skills again, whatever happens in between.
AgentResult run_generation_request(const AgentRequest& request, OutputSink& out = standard_output(),
                                   OutputSink& err = standard_error());

// "Agent executable not found: ..." for an agent program that could not be
// started because it is not there.
std::string agent_not_found_message(const SpawnError& error, const std::string& agent_name);

// The -i operand of a single-operator command checked and resolved with the
// command's candidate rule; what the user can fix is a UsageError.
SingleOperatorInput resolve_command_input(const std::string& input_text, const GenerationOptions& options,
                                          const OperatorFileResolver& resolve_operator_file);

// The whole command: exit status, or a UsageError/ParserExit for the caller.
int run_generation_command(CommandKind kind, const std::string& input_text,
                           const GenerationOptions& options);

}  // namespace opforge
