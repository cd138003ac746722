#pragma once
// The part of every agent backend that does not depend on the agent program:
// refusing requests a backend cannot serve, the run scope around a launch,
// the verbose launch log, the process-runner mode, retries of transient
// failures, the show-output log and one trace event per launch attempt.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/staging/hook_staging.hpp"
#include "opforge/core/agent_records.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/process/interrupt_policy.hpp"
#include "opforge/process/output_filter.hpp"
#include "opforge/process/process_runner.hpp"
#include "opforge/process/session_id_buffer.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kStallTimeoutVariable = "OPFORGE_STALL_TIMEOUT_SECONDS";
inline constexpr const char* kMaxRetriesVariable = "OPFORGE_CODE_AGENT_MAX_RETRIES";
inline constexpr int kDefaultStallTimeoutSeconds = 900;
inline constexpr int kDefaultMaxRetries = 2;

// The variable as a non-negative decimal integer, or `fallback` when unset.
// Anything else is a ValueError "{name} must be a non-negative integer, got '{value}'".
int read_non_negative_int_env(const std::string& name, int fallback);

// Whether a finished launch failed in a way that trying again may cure.
bool is_transient_failure(const AgentResult& result);

// What a backend puts into the workspace for one run; destroying it undoes
// that, on every path.
class RunScope {
 public:
  virtual ~RunScope() = default;
};

class AgentRunner {
 public:
  // Without an explicit timeout the stall timeout comes from the environment.
  explicit AgentRunner(std::string executable, std::optional<int> stall_timeout_seconds = std::nullopt);
  virtual ~AgentRunner() = default;
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  [[nodiscard]] const std::string& executable() const { return executable_; }

  // What waits `seconds` before a retry; by default an interruptible sleep.
  using RetryPause = std::function<void(double seconds)>;
  void set_retry_pause(RetryPause pause) { retry_pause_ = std::move(pause); }
  [[nodiscard]] int stall_timeout_seconds() const { return stall_timeout_seconds_; }

  // The agent's argument vector; the last word is the prompt.
  [[nodiscard]] virtual std::vector<std::string> build_command(const AgentRequest& request) const = 0;
  [[nodiscard]] virtual bool supports_mcp_servers() const { return false; }

  // Launches the request; `out` gets live output, `err` the verbose lines.
  virtual AgentResult run(const AgentRequest& request, OutputSink& out = standard_output(),
                          OutputSink& err = standard_error());

  [[nodiscard]] std::vector<fs::path> extra_allowed_read_roots(const AgentRequest& request) const;
  [[nodiscard]] std::optional<InterruptPolicy> interrupt_policy(const AgentRequest& request) const;
  [[nodiscard]] virtual SessionIdExtractor session_id_extractor() const { return {}; }
  [[nodiscard]] virtual std::unique_ptr<OutputFilter> output_filter(const AgentRequest& request) const;
  [[nodiscard]] static ProcessMode select_mode(const AgentRequest& request);
  // What hook staging should switch on; absent when the request has no trace path.
  [[nodiscard]] static std::optional<HookStageOptions> hook_options(const AgentRequest& request);

 protected:
  // Workspace configuration, hooks and MCP files of the backend; the base
  // stages nothing.
  virtual std::unique_ptr<RunScope> prepare_run_context(const AgentRequest& request, OutputSink& err);
  virtual void log_launch_command(const std::vector<std::string>& command, OutputSink& err) const;

 private:
  AgentResult run_with_retry(const std::vector<std::string>& command, const AgentRequest& request,
                             OutputSink& out);
  AgentResult run_once(const std::vector<std::string>& command, const AgentRequest& request,
                       OutputSink& out, const RenderedChunkSink& rendered_chunk_sink,
                       bool collect_stdout);

  std::string executable_;
  int stall_timeout_seconds_;
  RetryPause retry_pause_;
  int adopted_processes_ended_ = 0;  // in the current run(), retries included
};

}  // namespace opforge
