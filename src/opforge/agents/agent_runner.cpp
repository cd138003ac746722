/*
 * Runs an agent backend as a child process. run refuses MCP servers the backend cannot take, sets
 * up the run scope, builds and optionally logs the command, then hands off to run_with_retry,
 * which repeats run_once with doubling pauses while the failure looks transient. run_once turns
 * the request and the virtual hooks (session id extractor, interrupt policy, output filter) into a
 * ProcessLaunch for run_process. It appends one trace event per attempt, also when the attempt
 * throws. The base class gives no filter, no scope and no extra read roots, and
 * adopted_processes_ended_ is reset by run and summed over all its attempts.
 */
#include "opforge/agents/agent_runner.hpp"

#include <chrono>
#include <fmt/format.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/show_output_log.hpp"
#include "opforge/core/time_text.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/process/transient_failures.hpp"
#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {
namespace {

constexpr int kInterruptedReturnCode = 130;

// Fewer than ten digits means at most 999999999, so std::stoi cannot overflow; empty text is
// rejected.
bool is_decimal(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10;
}

}  // namespace

int read_non_negative_int_env(const std::string& name, int fallback) {
  // An unset variable gives the fallback. " 7\n" gives 7, while "-1", "+3", an empty value or
  // "1234567890" throw ValueError quoting the raw value.
  const auto raw = get_env(name);
  if (!raw) return fallback;
  // Surrounding blanks are tolerated, as int() would; a sign is not.
  const std::string trimmed(trim_blanks(*raw, " \t\n\r"));
  if (!is_decimal(trimmed)) {
    throw ValueError(fmt::format("{} must be a non-negative integer, got '{}'", name, *raw));
  }
  return std::stoi(trimmed);
}

bool is_transient_failure(const AgentResult& result) {
  // A stall or an interrupt is never retried, even when the backend marked the failure retryable.
  // Otherwise the flag decides, and failing that a case-insensitive search of both outputs.
  if (result.stalled || result.return_code == kInterruptedReturnCode) return false;
  if (result.retryable_failure) return true;
  return contains_transient_agent_failure_text(
      ascii_lowered(result.stdout_text + "\n" + result.stderr_text));
}

AgentRunner::AgentRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : executable_(std::move(executable)),
      stall_timeout_seconds_(stall_timeout_seconds.value_or(
          read_non_negative_int_env(kStallTimeoutVariable, kDefaultStallTimeoutSeconds))),
      retry_pause_(sleep_interruptibly) {}

std::vector<fs::path> AgentRunner::extra_allowed_read_roots(const AgentRequest& request) const {
  if (request.optimize && request.optimize->compiler_source_path) {
    return {*request.optimize->compiler_source_path};
  }
  return {};
}

std::optional<InterruptPolicy> AgentRunner::interrupt_policy(const AgentRequest& request) const {
  // Only non-interactive optimize runs get an interrupt policy, and it is the default one.
  if (request.interact || request.command_kind != CommandKind::OPTIMIZE) return std::nullopt;
  return InterruptPolicy{};
}

std::unique_ptr<OutputFilter> AgentRunner::output_filter(const AgentRequest& /*request*/) const {
  return nullptr;
}

ProcessMode AgentRunner::select_mode(const AgentRequest& request) {
  // Interactive wins over streaming when both are asked for.
  if (request.interact) return ProcessMode::interactive;
  return request.stream_output ? ProcessMode::streaming : ProcessMode::buffered;
}

std::optional<HookStageOptions> AgentRunner::hook_options(const AgentRequest& request) {
  const std::optional<fs::path> trace_path = trace_path_from_request(request);
  if (!trace_path) return std::nullopt;
  HookStageOptions options;
  options.trace_enabled = request.log_tools;
  options.guard_enabled = request.enable_agent_hooks;
  options.trace_path = trace_path;
  // The run id comes from the request, else from the run id variable in extra_env, else it is
  // empty.
  if (!request.run_id.empty()) {
    options.run_id = request.run_id;
  } else if (request.extra_env) {
    const auto it = request.extra_env->find(kTraceRunIdVariable);
    options.run_id = it != request.extra_env->end() ? it->second : std::string();
  } else {
    options.run_id = std::string();
  }
  return options;
}

std::unique_ptr<RunScope> AgentRunner::prepare_run_context(const AgentRequest& /*request*/,
                                                           OutputSink& /*err*/) {
  return nullptr;
}

void AgentRunner::log_launch_command(const std::vector<std::string>& command, OutputSink& err) const {
  emit_command_block(err, command);
}

AgentResult AgentRunner::run(const AgentRequest& request, OutputSink& out, OutputSink& err) {
  // The refusal comes before any scope, command or process exists: return code 1, nothing
  // launched.
  if (request.mcp_servers && !request.mcp_servers->empty() && !supports_mcp_servers()) {
    AgentResult refused;
    refused.return_code = 1;
    refused.stderr_text =
        fmt::format("{} backend does not support request-scoped MCP servers.", request.agent_name);
    return refused;
  }
  // The scope lives until run returns, so it spans every retry.
  const std::unique_ptr<RunScope> scope = prepare_run_context(request, err);
  const std::vector<std::string> command = build_command(request);
  if (request.verbose) log_launch_command(command, err);
  // Reset here so the verbose count covers only this run's attempts.
  adopted_processes_ended_ = 0;
  AgentResult result = run_with_retry(command, request, out);
  if (request.verbose && adopted_processes_ended_ > 0) {
    emit_verbose(err, "agent",
                 fmt::format("Ended {} process(es) the agent left running outside its process group",
                             adopted_processes_ended_));
  }
  if (result.stalled) {
    err.write(fmt::format("Agent stalled: no output for {} seconds ({}); its processes were stopped.\n",
                          stall_timeout_seconds_, kStallTimeoutVariable));
    err.flush();
  }
  return result;
}

AgentResult AgentRunner::run_with_retry(const std::vector<std::string>& command,
                                        const AgentRequest& request, OutputSink& out) {
  // The log is opened once and shared by all attempts, so every attempt's output goes to the same
  // log.
  ShowOutputLog log = open_show_output_log(request);
  const RenderedChunkSink to_log = [&log](std::string_view text) {
    write_show_output_chunk(log.stream(), text);
  };
  // Stdout is kept in the result only when it is not streamed.
  const bool collect_stdout = !request.stream_output;
  AgentResult result = run_once(command, request, out, to_log, collect_stdout);
  if (request.interact) return result;
  // Read on every call; with 0 there is one attempt only. The pause doubles from 1 second: 1, 2
  // and 4 seconds before retries 1, 2 and 3.
  const int max_retries = read_non_negative_int_env(kMaxRetriesVariable, kDefaultMaxRetries);
  for (int retry = 1; !request.disable_backend_retry && retry <= max_retries &&
                      is_transient_failure(result);
       ++retry) {
    retry_pause_(static_cast<double>(1 << (retry - 1)));
    result = run_once(command, request, out, to_log, collect_stdout);
  }
  return result;
}

AgentResult AgentRunner::run_once(const std::vector<std::string>& command,
                                  const AgentRequest& request, OutputSink& out,
                                  const RenderedChunkSink& rendered_chunk_sink, bool collect_stdout) {
  const std::optional<fs::path> trace_path = trace_path_from_request(request);
  // Wall-clock start for the event's timestamps, steady clock for the elapsed milliseconds so a
  // clock change does not skew them.
  const SystemTime start_time = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&started] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
  };

  ProcessLaunch launch;
  launch.command = command;
  launch.workdir = request.workdir;
  launch.mode = select_mode(request);
  launch.stall_timeout_seconds = stall_timeout_seconds_;
  launch.session_id_extractor = session_id_extractor();
  launch.interrupt_policy = interrupt_policy(request);
  launch.extra_env = request.extra_env;
  launch.collect_stdout = collect_stdout;
  launch.progress_probe = request.progress_probe;
  launch.adopted_processes_ended = [this](int count) { adopted_processes_ended_ += count; };
  // A fresh filter per attempt, so no filter state carries over from a failed try.
  const std::unique_ptr<OutputFilter> filter = output_filter(request);

  AgentResult result;
  try {
    result = run_process(launch, filter.get(), out, rendered_chunk_sink);
  } catch (const std::exception& error) {
    // InterruptedError is recorded as KeyboardInterrupt. The event carries no result, and the
    // exception is rethrown once the trace is written.
    const std::string text = dynamic_cast<const InterruptedError*>(&error) != nullptr
                                 ? std::string("KeyboardInterrupt")
                                 : std::string(error.what());
    append_trace_event(trace_path, build_code_agent_event(request, command, start_time,
                                                          std::chrono::system_clock::now(),
                                                          elapsed_ms(), nullptr, text));
    throw;
  }
  append_trace_event(trace_path,
                     build_code_agent_event(request, command, start_time,
                                            std::chrono::system_clock::now(), elapsed_ms(), &result,
                                            std::nullopt));
  return result;
}

}  // namespace opforge
