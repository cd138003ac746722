#include "opforge/process/process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// The child is reaped by bounded waits only; SIGKILL takes effect at once
// unless the child sits in the kernel, and then we stop waiting anyway.
constexpr Seconds REAP_AFTER_KILL_LIMIT{5.0};

// The process group of a /proc/<pid>/stat line, and whether that process
// still runs (zombies do not: they hold nothing and take no signal).
std::optional<pid_t> live_process_group(const std::string& stat_line) {
  const std::size_t close = stat_line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0;
  long group = 0;
  if (std::sscanf(stat_line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
    return std::nullopt;
  }
  if (state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<pid_t>(group);
}

// Whether any member of the group is still alive. Zombies do not count: an
// orphan's zombie waits for init to reap it, which some container inits never
// do, and it would hold every wait to its full limit.
bool group_has_live_members(pid_t group) {
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return true;
  // Processes come and go while we look; a failed step ends the scan.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entries->path() / "stat");
    std::string line;
    if (std::getline(stat, line) && live_process_group(line) == group) return true;
  }
  return false;
}

// Waits for every member of the group to be gone, at most until `deadline`.
bool wait_for_group_gone(ChildProcess& child, Clock::time_point deadline) {
  while (true) {
    child.poll();
    if (!group_has_live_members(child.pid())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void signal_child_group(ChildProcess& child, int signal_number) {
  if (child.poll()) return;
  const pid_t pid = child.pid();
  if (!child.leads_group()) {
    ::kill(pid, signal_number);
    return;
  }
  if (::kill(-pid, signal_number) != 0 && errno == EPERM) ::kill(pid, SIGKILL);
}

bool wait_for_exit(ChildProcess& child, Seconds limit) {
  if (limit <= Seconds(0)) return child.poll().has_value();
  return child.wait_for(limit).has_value();
}

void terminate_process_tree(ChildProcess& child, Seconds grace) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
  signal_child_group(child, SIGTERM);
  if (wait_for_exit(child, grace)) {
    // The child went; members that ignored SIGTERM get the rest of the grace.
    if (child.leads_group() && !wait_for_group_gone(child, deadline)) ::kill(-child.pid(), SIGKILL);
    return;
  }
  signal_child_group(child, SIGKILL);
  wait_for_exit(child, REAP_AFTER_KILL_LIMIT);
}

void interrupt_child(ChildProcess& child, const InterruptPolicy& policy) {
  signal_child_group(child, SIGINT);
  if (wait_for_exit(child, Seconds(policy.first_sigint_grace_seconds))) return;
  signal_child_group(child, SIGINT);
  if (wait_for_exit(child, Seconds(policy.second_sigint_grace_seconds))) return;
  signal_child_group(child, SIGKILL);
  wait_for_exit(child, REAP_AFTER_KILL_LIMIT);
}

void end_leftover_group(const ChildProcess& child, Seconds grace) {
  if (!child.leads_group() || child.pid() <= 0) return;
  const pid_t group = child.pid();
  if (::kill(-group, SIGTERM) != 0) return;  // no group left, or not ours to signal
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
  while (Clock::now() < deadline) {
    if (!group_has_live_members(group)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-group, SIGKILL);
}

UniqueFd open_exit_fd(const ChildProcess& child) {
  if (child.pid() <= 0) return {};
#ifdef SYS_pidfd_open
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const long fd = ::syscall(SYS_pidfd_open, child.pid(), 0);
  if (fd < 0) return {};
  return UniqueFd(static_cast<int>(fd));  // pidfds are close-on-exec from the start
#else
  return {};
#endif
}

}  // namespace opforge
