#pragma once

namespace opforge {

// The whole program: parse, preflight, apply remote settings, dispatch.
// Returns the exit status.
int run_main(int argc, char** argv);

}  // namespace opforge
