#pragma once
// Hands NPU device slots to concurrent agents and tool calls, one slot per
// lease. Slots rotate first in, first out, so work spreads over the devices;
// waiters are served in arrival order, so nobody starves behind late comers.
// The pool starts no thread: callers block in acquire().
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace opforge {

class BatchNpuAffinityPool {
 public:
  // Holds one slot and puts it back at the tail of the queue when it dies,
  // whichever way the work ended. The pool must outlive its leases.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] const std::string& device() const { return device_; }

   private:
    friend class BatchNpuAffinityPool;
    Lease(BatchNpuAffinityPool& pool, std::string device) : pool_(&pool), device_(std::move(device)) {}
    void give_back() noexcept;

    BatchNpuAffinityPool* pool_;
    std::string device_;
  };

  // `slots` as batch_npu_slots() lists them; an empty pool blocks every
  // acquire() until an interrupt or close().
  explicit BatchNpuAffinityPool(std::vector<std::string> slots);
  BatchNpuAffinityPool(const BatchNpuAffinityPool&) = delete;
  BatchNpuAffinityPool& operator=(const BatchNpuAffinityPool&) = delete;

  // The slot at the head of the queue, waiting for one while all are leased.
  // Raises InterruptedError once SIGINT, SIGTERM or SIGHUP arrived while
  // waiting, and RuntimeError once the pool is closed.
  [[nodiscard]] Lease acquire();

  // acquire() for a caller that may give up: absent once `abandoned` turns
  // true (looked at about ten times a second), and the waiter has left the
  // queue.
  [[nodiscard]] std::optional<Lease> acquire_unless(const std::function<bool()>& abandoned);

  // Wakes every waiter with RuntimeError and refuses later acquires, so a
  // server shutting down leaves no thread blocked here.
  void close();

  // Callers blocked in acquire() right now, for status lines and for tests
  // that must know a waiter is queued before acting.
  [[nodiscard]] std::size_t waiting_count();

 private:
  void give_back(std::string device);
  void leave_queue(std::uint64_t ticket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> free_slots_;
  // Tickets of the waiters in arrival order; only the front one may take a slot.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
};

}  // namespace opforge
