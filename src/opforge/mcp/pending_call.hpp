#pragma once
// A tools/call running on a thread of its own while the HTTP worker that
// received it keeps the connection alive. Dropping the last handle cancels
// the call and joins its thread, so no thread outlives the response.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "opforge/core/json_text.hpp"
#include "opforge/mcp/call_cancellation.hpp"

namespace opforge {

class PendingCall {
 public:
  // `work` gets the call's cancellation and returns the JSON-RPC response, or
  // absent when nothing is to be answered. `on_finish` runs on the call's
  // thread once the work is over, whatever its outcome.
  using Work = std::function<std::optional<Json>(const CallCancellation&)>;

  PendingCall(std::shared_ptr<CallCancellation> cancellation, Work work, std::function<void()> on_finish);
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall();

  enum class State { running, answered, silent };
  // Waits up to `limit` for the work to end; `response` is set when answered.
  State wait_for(std::chrono::milliseconds limit, Json& response);

  void cancel() { cancellation_->cancel(); }

 private:
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Json> response;
  };

  std::shared_ptr<CallCancellation> cancellation_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

}  // namespace opforge
