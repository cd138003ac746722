// Interactive mode: the child shares our terminal and our process group, so
// it stays in the foreground and gets the keys the user types, Ctrl-C
// included.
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

// SIGTERM and SIGHUP are passed on; the child gets a moment to end by
// itself and is ended either way before the interrupt unwinds our cleanup
// guards.
[[noreturn]] void end_child_and_raise(ChildProcess& child, int signal_number) {
  signal_child_group(child, signal_number);
  if (!wait_for_exit(child, OWN_EXIT_GRACE)) terminate_process_tree(child, STALL_TERMINATION_GRACE);
  throw InterruptedError(signal_number);
}

// While the agent owns the terminal, Ctrl-C is the agent's (it may cancel a
// turn with it): we ignore SIGINT, as a shell does while its foreground job
// runs, and carry on until the agent exits. The child starts with the
// default action whatever ours is.
class SigintIgnored {
 public:
  SigintIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ = ::sigaction(SIGINT, &ignore, &previous_) == 0;
  }
  SigintIgnored(const SigintIgnored&) = delete;
  SigintIgnored& operator=(const SigintIgnored&) = delete;
  ~SigintIgnored() {
    if (saved_) ::sigaction(SIGINT, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool saved_ = false;
};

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
  const SigintIgnored sigint_is_the_agents;
  ChildProcess child = spawn_process(options);
  adopted.watch(child);
  const UniqueFd exit_fd = open_exit_fd(child);
  while (true) {
    wait_for_activity(-1, exit_fd.get(), WAIT_PERIOD);
    // The interrupt comes first: a SIGTERM sent to the whole group ends the
    // child too, and its exit must not hide that we were told to stop.
    if (const int signal_number = pending_interrupt(); signal_number != 0) {
      end_child_and_raise(child, signal_number);
    }
    if (auto outcome = child.poll()) return ProcessRun{ChildFinished{*outcome}, "", "", std::nullopt, false};
  }
}

}  // namespace opforge
