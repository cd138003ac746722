/*
 * Implements httplib's task queue with threads that are only ever added until shutdown. enqueue
 * appends under the mutex, then either starts a thread or wakes an idle one. Each thread loops in
 * work(), taking tasks from the front of the deque. shutdown sets stopping_ and joins the threads.
 */
#include "opforge/mcp/worker_pool.hpp"

namespace opforge {

GrowingWorkerPool::~GrowingWorkerPool() { shutdown(); }

void GrowingWorkerPool::enqueue(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // idle_ counts workers blocked in wait. A thread is started only when queued tasks outnumber
    // them and the ceiling allows. At the ceiling, the task waits for a busy worker.
    if (idle_ < tasks_.size() && workers_.size() < max_workers_) {
      workers_.emplace_back([this] { work(); });
      return;  // the new worker takes the task
    }
  }
  wake_.notify_one();
}

void GrowingWorkerPool::shutdown() {
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void GrowingWorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    // idle_ is raised only for the time the worker is inside wait, and that span holds the mutex.
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    // After stopping, queued tasks are still drained; a worker returns only once the deque is
    // empty.
    if (tasks_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is released while the task runs so enqueue and other workers are not blocked behind
    // it.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace opforge
