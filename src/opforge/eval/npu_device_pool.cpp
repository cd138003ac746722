/*
 * Hands out device slots from one shared queue under a single mutex, with callers waiting their
 * turn by ticket so that only the oldest waiter may take a free slot. A Lease owns the slot it
 * took and returns it to the tail of the free queue when it is destroyed or overwritten. Every
 * change to the queues or the closed flag wakes all waiters on one condition variable. Waits are
 * timed so that each waiter also checks for interrupts and for its own abandon predicate.
 */
#include "opforge/eval/npu_device_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "opforge/core/errors.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

// Signal handlers cannot notify a condition variable, so waiters look at the
// interrupt flag this often.
constexpr std::chrono::milliseconds kInterruptPollInterval{100};

}  // namespace

// The moved-from lease is left with a null pool, so its destructor returns nothing and only one
// owner ever gives the slot back.
BatchNpuAffinityPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), device_(std::move(other.device_)) {}

BatchNpuAffinityPool::Lease& BatchNpuAffinityPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Return the slot this lease already holds first; otherwise overwriting a live lease would
    // lose that slot for good.
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    device_ = std::move(other.device_);
  }
  return *this;
}

BatchNpuAffinityPool::Lease::~Lease() { give_back(); }

void BatchNpuAffinityPool::Lease::give_back() noexcept {
  if (pool_ == nullptr) return;
  // Clearing pool_ before the call makes a second give_back, such as the destructor after a
  // move-assignment, a no-op.
  std::exchange(pool_, nullptr)->give_back(device_);
}

BatchNpuAffinityPool::BatchNpuAffinityPool(std::vector<std::string> slots)
    : free_slots_(std::make_move_iterator(slots.begin()), std::make_move_iterator(slots.end())) {}

BatchNpuAffinityPool::Lease BatchNpuAffinityPool::acquire() {
  // The predicate never turns true, so the only way out without a throw is the break that yields a
  // lease, and the optional is engaged.
  return *acquire_unless([] { return false; });
}

std::optional<BatchNpuAffinityPool::Lease> BatchNpuAffinityPool::acquire_unless(
    const std::function<bool()>& abandoned) {
  std::unique_lock lock(mutex_);
  // Tickets are taken under the mutex and only grow, so arrival order is the order of their
  // values.
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  while (true) {
    // Closure is checked before slot availability, so once close() runs no waiter succeeds, even
    // when a slot is free.
    if (closed_) {
      leave_queue(ticket);
      throw RuntimeError("device pool closed");
    }
    // Only the oldest waiter may take a slot; later tickets keep waiting even while slots are
    // free, which keeps service first come, first served.
    if (waiting_.front() == ticket && !free_slots_.empty()) break;
    if (const int signal_number = pending_interrupt(); signal_number != 0) {
      leave_queue(ticket);
      throw InterruptedError(signal_number);
    }
    if (abandoned()) {
      leave_queue(ticket);
      return std::nullopt;
    }
    // The timed wake lets the loop re-check interrupts and abandonment; spurious wakes simply loop
    // again.
    changed_.wait_for(lock, kInterruptPollInterval);
  }
  waiting_.pop_front();
  std::string device = std::move(free_slots_.front());
  free_slots_.pop_front();
  // The next waiter may find a slot left over.
  changed_.notify_all();
  return Lease(*this, std::move(device));
}

void BatchNpuAffinityPool::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t BatchNpuAffinityPool::waiting_count() {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

void BatchNpuAffinityPool::give_back(std::string device) {
  {
    const std::lock_guard lock(mutex_);
    // The slot goes to the tail, so freed devices rotate behind those that were idle longer.
    free_slots_.push_back(std::move(device));
  }
  changed_.notify_all();
}

// A waiter that gives up must not block the ones behind it.
void BatchNpuAffinityPool::leave_queue(std::uint64_t ticket) {
  // Removes only this waiter's ticket, and the notify lets the next ticket, now possibly at the
  // front, claim a slot.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  changed_.notify_all();
}

}  // namespace opforge
