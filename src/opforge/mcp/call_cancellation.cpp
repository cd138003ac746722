#include "opforge/mcp/call_cancellation.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "opforge/core/errors.hpp"

namespace opforge {

CallCancellation::CallCancellation() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) throw RuntimeError(std::string("eventfd failed: ") + std::strerror(errno));
}

void CallCancellation::cancel(CancelReason reason) {
  CancelReason expected = CancelReason::none;
  if (!reason_.compare_exchange_strong(expected, reason)) return;
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write; a failure leaves the flag set.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace opforge
