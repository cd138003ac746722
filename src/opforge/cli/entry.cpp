#include "opforge/cli/entry.hpp"

namespace opforge {

int run_main(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace opforge
