#include "opforge/process/adopted_processes.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// A kill never takes long; past this we stop waiting for the reap.
constexpr Seconds REAP_AFTER_KILL_LIMIT{5.0};
// A daemon's own children come to us once it is gone; a few rounds catch
// them without looping for ever on a tree that keeps forking.
constexpr int kRounds = 4;

struct OurChild {
  pid_t pid;
  char state;
  pid_t group;
};

std::vector<OurChild> our_children() {
  std::vector<OurChild> children;
  const pid_t self = ::getpid();
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entries->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (parent != self) continue;
    children.push_back({static_cast<pid_t>(std::stol(name)), state, static_cast<pid_t>(group)});
  }
  return children;
}

bool carries_mark(pid_t pid, const std::string& entry) {
  std::ifstream environ_file(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(environ_file)),
                                std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool reaped(pid_t pid) {
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid || (result < 0 && errno == ECHILD);
}

// Waits until every one of `pids` is reaped, at most until `deadline`; the
// ones left are returned.
std::vector<pid_t> reap_until(std::vector<pid_t> pids, Clock::time_point deadline) {
  while (true) {
    std::erase_if(pids, reaped);
    if (pids.empty() || Clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void become_subreaper() {
  static const bool done = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return true;
  }();
  (void)done;
}

std::string new_launch_mark() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), ++counter);
}

int end_adopted_processes(const std::string& mark, pid_t group, Seconds grace) {
  const std::string entry = fmt::format("{}={}", kLaunchMarkVariable, mark);
  int ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> marked;
    for (const OurChild& child : our_children()) {
      if (child.state == 'Z') {
        // An environment is gone with its process; a zombie of the launch's
        // group is still known by its group.
        if (group > 0 && child.group == group) reaped(child.pid);
        continue;
      }
      if (carries_mark(child.pid, entry)) marked.push_back(child.pid);
    }
    if (marked.empty()) break;
    ended += static_cast<int>(marked.size());
    for (const pid_t pid : marked) ::kill(pid, SIGTERM);
    std::vector<pid_t> left =
        reap_until(marked, Clock::now() + std::chrono::duration_cast<Clock::duration>(grace));
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    reap_until(left, Clock::now() + std::chrono::duration_cast<Clock::duration>(REAP_AFTER_KILL_LIMIT));
  }
  return ended;
}

}  // namespace opforge
