#pragma once
// The HTTP server's workers. Every connection holds a worker for as long as
// it stays open, and a tools/call holds one for the whole harness run, so a
// fixed pool would leave initialize and ping waiting behind running harnesses.
// This pool starts a worker whenever none is idle, up to a ceiling far above
// any realistic number of agents, and keeps the ones it started.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "opforge/mcp/http_library.hpp"

namespace opforge {

class GrowingWorkerPool : public httplib::TaskQueue {
 public:
  explicit GrowingWorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}
  ~GrowingWorkerPool() override;

  void enqueue(std::function<void()> task) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t max_workers_;
  bool stopping_ = false;
};

}  // namespace opforge
