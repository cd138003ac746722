// Interactive mode: the child shares our terminal and our process group, so
// it stays in the foreground and gets the keys the user types.
#include <csignal>

#include "opforge/core/errors.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/process/launch_support.hpp"
#include "opforge/process/process_runner.hpp"
#include "opforge/process/process_tree.hpp"

namespace opforge {
namespace {

using namespace launch_support;

constexpr Seconds WAIT_PERIOD{0.1};
constexpr Seconds OWN_EXIT_GRACE{1.0};

// A terminal's Ctrl-C reaches the child as well as us, so it gets a moment
// to end by itself; SIGTERM and SIGHUP are passed on. The child is ended
// either way before the interrupt unwinds our cleanup guards.
[[noreturn]] void end_child_and_raise(ChildProcess& child, int signal_number) {
  if (signal_number != SIGINT) signal_child_group(child, signal_number);
  if (!wait_for_exit(child, OWN_EXIT_GRACE)) terminate_process_tree(child, STALL_TERMINATION_GRACE);
  throw InterruptedError(signal_number);
}

}  // namespace

ProcessRun run_interactive_process(const std::vector<std::string>& command,
                                   const std::filesystem::path& workdir,
                                   const std::optional<EnvironmentMap>& extra_env) {
  SpawnOptions options;
  options.argv = command;
  if (!workdir.empty()) options.cwd = workdir;
  AdoptedProcessReaper adopted;
  options.environment = adopted.environment(extra_env);
  options.stdin_mode = StreamMode::inherit;
  options.stdout_mode = StreamMode::inherit;
  options.stderr_mode = StreamMode::inherit;
  options.process_group = ProcessGroupMode::inherit;
  ChildProcess child = spawn_process(options);
  adopted.watch(child);
  const UniqueFd exit_fd = open_exit_fd(child);
  while (true) {
    wait_for_activity(-1, exit_fd.get(), WAIT_PERIOD);
    if (auto outcome = child.poll()) return ProcessRun{ChildFinished{*outcome}, "", "", std::nullopt, false};
    if (const int signal_number = pending_interrupt(); signal_number != 0) {
      end_child_and_raise(child, signal_number);
    }
  }
}

}  // namespace opforge
