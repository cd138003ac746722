/*
 * diff-skills-update only reports that this build lacks it, exiting 1.
 */
#include "opforge/commands/handlers.hpp"

namespace opforge {

int handle_diff_skills_update(const ParsedArgs& args) { return report_command_unavailable(args); }

}  // namespace opforge
