#pragma once

namespace opforge {

// How a launch answers Ctrl-C when its caller wants to carry on afterwards
// (the optimize loop records what happened): the child gets SIGINT, a second
// SIGINT after the first grace, SIGKILL after the second, and the launch
// returns `interrupted_return_code` instead of raising. Launches without a
// policy end the child and raise InterruptedError.
struct InterruptPolicy {
  double first_sigint_grace_seconds = 2.0;
  double second_sigint_grace_seconds = 1.0;
  int interrupted_return_code = 130;
};

}  // namespace opforge
