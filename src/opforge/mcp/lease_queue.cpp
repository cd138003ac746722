/*
 * Gives each call a turn in two steps: it claims the operator key in a mutex-guarded set, then
 * takes a device lease that stops waiting on cancellation. The returned Turn gives both back when
 * it is destroyed, device first.
 */
#include "opforge/mcp/lease_queue.hpp"

#include <chrono>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

constexpr const char* kClosedMessage = "The run-eval MCP server is closing.";
// Cancellation sets a flag without notifying; waiters look this often.
constexpr std::chrono::milliseconds kCancelPollInterval{50};

}  // namespace

LeaseQueue::Turn::Turn(LeaseQueue& queue, std::string operator_key, BatchNpuAffinityPool::Lease lease)
    : queue_(&queue), operator_key_(std::move(operator_key)), lease_(std::move(lease)) {}

// Nulling the source's queue pointer keeps a moved-from Turn from releasing the operator a second
// time.
LeaseQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      operator_key_(std::move(other.operator_key_)),
      lease_(std::move(other.lease_)) {}

LeaseQueue::Turn::~Turn() {
  // The lease is dropped before the operator key, so the device is free before the next call on
  // this operator can claim it.
  lease_.reset();
  if (queue_ != nullptr) queue_->release_operator(operator_key_);
}

LeaseQueue::LeaseQueue(std::vector<std::string> devices) : pool_(std::move(devices)) {}

std::optional<LeaseQueue::Turn> LeaseQueue::take(const std::string& operator_key,
                                                 const CallCancellation& cancellation) {
  {
    std::unique_lock lock(mutex_);
    while (true) {
      if (closed_) throw RuntimeError(kClosedMessage);
      if (cancellation.cancelled()) return std::nullopt;
      // The insert succeeds only when no other call holds this operator key; otherwise wait for a
      // release or the next poll.
      if (busy_operators_.insert(operator_key).second) break;
      operator_freed_.wait_for(lock, kCancelPollInterval);
    }
  }
  std::optional<BatchNpuAffinityPool::Lease> lease;
  try {
    lease = pool_.acquire_unless([&cancellation] { return cancellation.cancelled(); });
  } catch (...) {
    // Without this release, a throwing acquire would leave the operator key busy for good.
    release_operator(operator_key);
    throw;
  }
  if (!lease) {
    release_operator(operator_key);
    return std::nullopt;
  }
  return Turn(*this, operator_key, std::move(*lease));
}

void LeaseQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  operator_freed_.notify_all();
  pool_.close();
}

void LeaseQueue::release_operator(const std::string& operator_key) {
  {
    const std::lock_guard lock(mutex_);
    busy_operators_.erase(operator_key);
  }
  operator_freed_.notify_all();
}

}  // namespace opforge
