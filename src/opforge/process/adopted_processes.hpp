#pragma once
// Descendants that leave an agent's process group (a `setsid` daemon, a
// background job moved to a group of its own) survive the group's ending. As
// a child subreaper we inherit them when their parent dies, instead of init;
// each launch marks its tree through the environment, so at its end the
// processes it left with us can be told from those of other launches and
// ended.
#include <string>

#include "opforge/process/child_process.hpp"

namespace opforge {

// The variable that carries a launch's mark to its whole tree.
inline constexpr const char* kLaunchMarkVariable = "OPFORGE_LAUNCH_MARK";

// Makes us the subreaper of everything our children start (once; cheap to
// call again). Failure is ignored: escaped processes then go to init as before.
void become_subreaper();

// A mark no other launch of ours has.
std::string new_launch_mark();

// After the launch's child has exited and its group was ended: the processes
// we adopted from the launch marked `mark` get SIGTERM, SIGKILL after
// `grace`, and are reaped; so are the zombies of `group` (the child's group,
// or 0 when it led none) that were handed to us. Returns how many were ended.
int end_adopted_processes(const std::string& mark, pid_t group, Seconds grace);

}  // namespace opforge
