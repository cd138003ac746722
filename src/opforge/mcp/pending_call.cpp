/*
 * Runs a tool call's work on a named thread of its own and publishes the outcome through a shared
 * Outcome block. The thread holds its own copies of the outcome and cancellation pointers, and the
 * destructor cancels and then joins.
 */
#include "opforge/mcp/pending_call.hpp"

#include <pthread.h>

#include "opforge/core/errors.hpp"
#include "opforge/mcp/json_rpc.hpp"

namespace opforge {

PendingCall::PendingCall(std::shared_ptr<CallCancellation> cancellation, Work work,
                         std::function<void()> on_finish)
    : cancellation_(std::move(cancellation)), outcome_(std::make_shared<Outcome>()) {
  thread_ = std::thread([outcome = outcome_, cancellation = cancellation_, work = std::move(work),
                         on_finish = std::move(on_finish)] {
    ::pthread_setname_np(::pthread_self(), "run-eval-call");
    std::optional<Json> response;
    try {
      response = work(*cancellation);
    } catch (const std::exception& failure) {
      // The work turns expected failures into tool errors itself; anything
      // else is a fault of ours and still gets an answer.
      response = rpc_error(Json(), -32603, failure.what());
    }
    // on_finish runs before the outcome is published, so whatever it releases is already released
    // when a waiter wakes.
    on_finish();
    {
      const std::lock_guard lock(outcome->mutex);
      outcome->response = std::move(response);
      outcome->finished = true;
    }
    outcome->done.notify_all();
  });
}

PendingCall::~PendingCall() {
  cancellation_->cancel();
  if (thread_.joinable()) thread_.join();
}

PendingCall::State PendingCall::wait_for(std::chrono::milliseconds limit, Json& response) {
  std::unique_lock lock(outcome_->mutex);
  if (!outcome_->done.wait_for(lock, limit, [this] { return outcome_->finished; })) return State::running;
  // Finished with no response means the work chose not to answer, which callers tell apart from a
  // timeout.
  if (!outcome_->response) return State::silent;
  response = *outcome_->response;
  return State::answered;
}

}  // namespace opforge
