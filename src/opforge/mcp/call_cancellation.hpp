#pragma once
// How a running tool call learns that nobody wants its answer any more: the
// client cancelled it, went away, ended its session, or the server is closing.
// Poll loops watch wake_fd(); lock and lease waits look at cancelled().
#include <atomic>

#include "opforge/core/unique_fd.hpp"

namespace opforge {

enum class CancelReason { none, cancelled, closing };

class CallCancellation {
 public:
  CallCancellation();
  CallCancellation(const CallCancellation&) = delete;
  CallCancellation& operator=(const CallCancellation&) = delete;

  // The first reason given sticks; later calls change nothing.
  void cancel(CancelReason reason = CancelReason::cancelled);
  [[nodiscard]] bool cancelled() const { return reason_.load() != CancelReason::none; }
  [[nodiscard]] CancelReason reason() const { return reason_.load(); }
  // Readable once cancelled.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }

 private:
  std::atomic<CancelReason> reason_{CancelReason::none};
  UniqueFd wake_;
};

}  // namespace opforge
