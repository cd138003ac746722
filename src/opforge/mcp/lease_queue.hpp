#pragma once
// Turns for leasing tool calls: first the operator's own turn (two calls on one
// operator file would write the same perf and result files), then a device
// from the pool, oldest waiter first. Taking the operator's turn before the
// device means no device sits idle behind a call that cannot start yet.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "opforge/eval/npu_device_pool.hpp"
#include "opforge/mcp/call_cancellation.hpp"

namespace opforge {

class LeaseQueue {
 public:
  // Both held for the length of one call; the device goes back first.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    [[nodiscard]] const std::string& device() const { return lease_->device(); }

   private:
    friend class LeaseQueue;
    Turn(LeaseQueue& queue, std::string operator_key, BatchNpuAffinityPool::Lease lease);

    LeaseQueue* queue_;
    std::string operator_key_;
    std::optional<BatchNpuAffinityPool::Lease> lease_;
  };

  // One entry per device: however many workers share a device, one leasing
  // call at a time runs on it.
  explicit LeaseQueue(std::vector<std::string> devices);

  // Absent once the call is cancelled while waiting. Raises RuntimeError once
  // the queue is closed.
  std::optional<Turn> take(const std::string& operator_key, const CallCancellation& cancellation);

  // Wakes every waiter with RuntimeError; later takes fail at once.
  void close();

 private:
  void release_operator(const std::string& operator_key);

  BatchNpuAffinityPool pool_;
  std::mutex mutex_;
  std::condition_variable operator_freed_;
  std::set<std::string> busy_operators_;
  bool closed_ = false;
};

}  // namespace opforge
