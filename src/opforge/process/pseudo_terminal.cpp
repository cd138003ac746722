#include "opforge/process/pseudo_terminal.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

[[noreturn]] void fail(const char* call) {
  throw RuntimeError(fmt::format("{} failed: {}", call, std::strerror(errno)));
}

}  // namespace

PseudoTerminal open_pseudo_terminal() {
  // O_CLOEXEC from the start: a child started by another thread in between
  // must not inherit a side, or our reads would never see the end.
  PseudoTerminal pty;
  pty.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.controller.valid()) {
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOSYS) {
      throw RuntimeError("PTY streaming is unavailable on this platform");
    }
    fail("posix_openpt");
  }
  if (::grantpt(pty.controller.get()) != 0) fail("grantpt");
  if (::unlockpt(pty.controller.get()) != 0) fail("unlockpt");
  std::array<char, 128> name{};
  if (::ptsname_r(pty.controller.get(), name.data(), name.size()) != 0) fail("ptsname_r");
  pty.terminal.reset(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.terminal.valid()) fail("open of the terminal side");
  return pty;
}

}  // namespace opforge
