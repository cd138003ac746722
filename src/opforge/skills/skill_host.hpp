#pragma once
// One Python process that runs skill functions for us over two pipes.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

class SkillHost {
 public:
  // Starts `python libexec/opforge_skill_host.py`; raises RuntimeError when
  // the interpreter cannot be started.
  SkillHost();
  ~SkillHost();
  SkillHost(const SkillHost&) = delete;
  SkillHost& operator=(const SkillHost&) = delete;

  // Sends one request and waits for its reply at most `limit`. On a timeout,
  // a dead host or an interrupt the host is ended and is no longer usable.
  Json exchange(Json request, Seconds limit, const std::string& what);

  [[nodiscard]] bool usable() const { return usable_; }

 private:
  void write_request(const std::string& line, const std::string& what);
  std::string read_reply_line(Seconds limit, const std::string& what);
  [[noreturn]] void fail(const std::string& message);

  ChildProcess process_;
  UniqueFd requests_;
  UniqueFd replies_;
  std::string pending_;
  long long next_id_ = 1;
  bool usable_ = true;
};

// Idle hosts wait here; a caller takes one or starts a new one.
class SkillHostPool {
 public:
  static SkillHostPool& instance();

  std::unique_ptr<SkillHost> acquire();
  void release(std::unique_ptr<SkillHost> host);
  void shut_down();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<SkillHost>> idle_;
};

}  // namespace opforge
