#pragma once
// Runs one agent program as a child and watches it until it ends.
//
// Three modes:
//   interactive  the child owns our terminal; we only wait for it.
//   buffered     stdout and stderr captured through pipes by two reader
//                threads (one lock per launch); stdout goes through the
//                output filter, the session id is looked for line by line.
//   streaming    the child writes to a pseudo-terminal, so it flushes as it
//                goes; one thread polls the controller side and the interrupt
//                wake fd, filters each chunk and shows it at once. Nothing is
//                kept unless `collect_stdout` asks for it.
//
// Non-interactive children get stdin from /dev/null (agent CLIs wait for an
// open stdin pipe to close) and a process group of their own, so a stall, an
// interrupt or a normal exit ends the whole tree they started.
//
// The child's own failure never raises: it comes back in the AgentResult.
// What raises: a program that cannot be started (SpawnError), an unexpected
// read error on the pseudo-terminal (RuntimeError), and an interrupt the
// launch does not absorb (InterruptedError, after the child's group has been
// ended): SIGTERM and SIGHUP always, SIGINT unless an InterruptPolicy is given.
//
// Typical use by an agent runner:
//   ProcessLaunch launch{.command = argv, .workdir = dir, .mode = mode,
//                        .stall_timeout_seconds = 900,
//                        .session_id_extractor = backend_extractor,
//                        .interrupt_policy = policy, .extra_env = env,
//                        .collect_stdout = false, .progress_probe = probe};
//   AgentResult result = run_process(launch, filter.get(), stdout_sink,
//                                    [&](std::string_view shown) { log.append(shown); });
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/process/interrupt_policy.hpp"
#include "opforge/process/session_id_buffer.hpp"

namespace opforge {

class OutputFilter;

enum class ProcessMode { interactive, streaming, buffered };

// "interactive", "streaming" or "buffered"; anything else is a ValueError
// "Unsupported process runner mode: {mode}".
ProcessMode parse_process_mode(std::string_view word);
std::string_view process_mode_name(ProcessMode mode);

// Called with every non-empty piece of filtered text shown while streaming
// (the show-output log).
using RenderedChunkSink = std::function<void(std::string_view)>;

struct ProcessLaunch {
  std::vector<std::string> command;  // the program first; never a shell string
  std::filesystem::path workdir;     // empty: ours
  ProcessMode mode = ProcessMode::buffered;
  // A stall is declared after more than this many seconds without output or
  // probe progress; 0 or less never stalls. Ignored in interactive mode.
  double stall_timeout_seconds = 0;
  SessionIdExtractor session_id_extractor;  // empty: finds nothing
  std::optional<InterruptPolicy> interrupt_policy;
  // Set over a copy of our environment; absent: the child inherits ours.
  std::optional<EnvironmentMap> extra_env;
  // Streaming only: also keep the filtered text for the result's stdout.
  bool collect_stdout = true;
  ProgressProbe progress_probe;  // outside progress that postpones a stall
  // Hears how many processes the launch left running outside its group
  // (ended with it); not called when there were none.
  std::function<void(int count)> adopted_processes_ended;
};

// How a launch ended.
struct ChildFinished {
  ChildOutcome outcome;  // Exited or Signaled
};
struct ChildStalled {};
struct ChildInterrupted {
  int return_code;  // the policy's
};
using LaunchOutcome = std::variant<ChildFinished, ChildStalled, ChildInterrupted>;

struct ProcessRun {
  LaunchOutcome outcome;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> session_id;
  bool retryable_failure = false;  // streaming: a transient-failure text was seen

  // return_code: the exit code, 128 + the signal, 1 for a stall, the
  // policy's code for an interrupt.
  [[nodiscard]] AgentResult to_agent_result() const;
};

// The three modes. `output_filter` may be null (text passes unchanged) and
// is fed from one thread at a time; `live_output` and `rendered_chunk_sink`
// are used by streaming only.
ProcessRun run_interactive_process(const std::vector<std::string>& command,
                                   const std::filesystem::path& workdir,
                                   const std::optional<EnvironmentMap>& extra_env);
ProcessRun run_buffered_process(const ProcessLaunch& launch, OutputFilter* output_filter);
ProcessRun run_streaming_process(const ProcessLaunch& launch, OutputFilter* output_filter,
                                 OutputSink& live_output,
                                 const RenderedChunkSink& rendered_chunk_sink = {});

// Dispatches on `launch.mode`.
AgentResult run_process(const ProcessLaunch& launch, OutputFilter* output_filter = nullptr,
                        OutputSink& live_output = standard_output(),
                        const RenderedChunkSink& rendered_chunk_sink = {});

}  // namespace opforge
