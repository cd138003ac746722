#include "opforge/generation/batch_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

class BatchSchedule {
 public:
  BatchSchedule(std::size_t count, const std::function<void(std::size_t)>& run) : count_(count), run_(run) {}

  // One worker: takes the next item until none is left or the batch stops.
  void work() {
    while (const std::optional<std::size_t> index = next_item()) {
      try {
        run_(*index);
        const std::lock_guard lock(mutex_);
        completed_.push_back(*index);
      } catch (const InterruptedError& interrupt) {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        if (signal_number_ == 0) signal_number_ = interrupt.signal_number();
      } catch (...) {
        // Carried to the calling thread; an exception must not end a worker.
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        if (!failure_) failure_ = std::current_exception();
      }
      changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    ++finished_workers_;
    changed_.notify_all();
  }

  // Hands completed items to `completed` until every worker has stopped.
  void collect(std::size_t workers, const std::function<void(std::size_t)>& completed) {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !completed_.empty() || finished_workers_ == workers; });
      if (completed_.empty()) return;
      const std::size_t index = completed_.front();
      completed_.pop_front();
      lock.unlock();
      completed(index);
      lock.lock();
    }
  }

  // Stops handing out items, for a caller whose collection failed.
  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  // Raises what stopped the batch, if anything did.
  void raise_stop_reason() {
    const std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    const int signal_number = signal_number_ != 0 ? signal_number_ : pending_interrupt();
    if (signal_number != 0) throw InterruptedError(signal_number);
  }

 private:
  std::optional<std::size_t> next_item() {
    const std::lock_guard lock(mutex_);
    if (stopped_ || next_ >= count_) return std::nullopt;
    if (const int signal_number = pending_interrupt(); signal_number != 0) {
      stopped_ = true;
      if (signal_number_ == 0) signal_number_ = signal_number;
      return std::nullopt;
    }
    return next_++;
  }

  const std::size_t count_;
  const std::function<void(std::size_t)>& run_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::deque<std::size_t> completed_;
  std::size_t finished_workers_ = 0;
  bool stopped_ = false;
  int signal_number_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

void run_indexed_batch(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& run,
                       const std::function<void(std::size_t)>& completed) {
  if (count == 0) return;
  // More threads than items would only sit idle.
  const std::size_t thread_count = std::clamp<std::size_t>(workers, 1, count);
  BatchSchedule schedule(count, run);
  {
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back([&schedule] { schedule.work(); });
    try {
      schedule.collect(thread_count, completed);
    } catch (...) {
      // The workers finish what they run; the threads join on the way out.
      schedule.stop();
      throw;
    }
  }
  schedule.raise_stop_reason();
}

}  // namespace opforge
