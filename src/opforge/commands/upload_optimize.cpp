#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_upload_optimize(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
