#pragma once
#include "opforge/core/unique_fd.hpp"

namespace opforge {

// Both sides of a new pseudo-terminal, close-on-exec, neither one our
// controlling terminal.
struct PseudoTerminal {
  UniqueFd controller;
  UniqueFd terminal;
};

// Raises RuntimeError "PTY streaming is unavailable on this platform" when the
// system has no pseudo-terminals, and a RuntimeError naming the failed call
// for any other failure.
PseudoTerminal open_pseudo_terminal();

}  // namespace opforge
