/*
 * Maps mode words to ProcessMode and back, turns a ProcessRun into an AgentResult, and sends a
 * launch to one of the three mode runners. run_process picks the runner by launch.mode and
 * converts what it returns. Interactive mode gets only the command, workdir and extra environment,
 * so the filter and both sinks go unused there.
 */
#include "opforge/process/process_runner.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"

namespace opforge {

ProcessMode parse_process_mode(std::string_view word) {
  if (word == "interactive") return ProcessMode::interactive;
  if (word == "streaming") return ProcessMode::streaming;
  if (word == "buffered") return ProcessMode::buffered;
  throw ValueError(fmt::format("Unsupported process runner mode: {}", word));
}

std::string_view process_mode_name(ProcessMode mode) {
  switch (mode) {
    case ProcessMode::interactive: return "interactive";
    case ProcessMode::streaming: return "streaming";
    case ProcessMode::buffered: return "buffered";
  }
  // Reached only when mode holds a value outside the three enumerators, for example one cast from
  // an int; the name then falls back to "buffered".
  return "buffered";
}

AgentResult ProcessRun::to_agent_result() const {
  AgentResult result;
  result.stdout_text = stdout_text;
  result.stderr_text = stderr_text;
  result.session_id = session_id;
  result.retryable_failure = retryable_failure;
  if (const auto* finished = std::get_if<ChildFinished>(&outcome)) {
    // A shell reports a child killed by a signal as 128 + signal; a negative
    // code would wrap into an unrelated exit status.
    const auto* signaled = std::get_if<Signaled>(&finished->outcome);
    // Worked numbers: a child killed by SIGKILL (9) reports 137, and one killed by SIGTERM (15)
    // reports 143.
    result.return_code = signaled ? 128 + signaled->signal_number : outcome_return_code(finished->outcome);
  } else if (const auto* interrupted = std::get_if<ChildInterrupted>(&outcome)) {
    result.return_code = interrupted->return_code;
  } else {
    // The only alternative left is ChildStalled, which carries no code of its own, so the result
    // is 1 with stalled set.
    result.return_code = 1;
    result.stalled = true;
  }
  return result;
}

AgentResult run_process(const ProcessLaunch& launch, OutputFilter* output_filter,
                        OutputSink& live_output, const RenderedChunkSink& rendered_chunk_sink) {
  switch (launch.mode) {
    case ProcessMode::interactive:
      return run_interactive_process(launch.command, launch.workdir, launch.extra_env).to_agent_result();
    case ProcessMode::streaming:
      return run_streaming_process(launch, output_filter, live_output, rendered_chunk_sink).to_agent_result();
    case ProcessMode::buffered:
      return run_buffered_process(launch, output_filter).to_agent_result();
  }
  // Reached only for a mode value outside the enumerators; the message shows its integer value,
  // since such a value has no name.
  throw ValueError(fmt::format("Unsupported process runner mode: {}", static_cast<int>(launch.mode)));
}

}  // namespace opforge
