#pragma once
// Ending a child together with whatever it started in its process group.
#include "opforge/process/child_process.hpp"
#include "opforge/process/interrupt_policy.hpp"

namespace opforge {

// Sends a signal to the child's process group: nothing once the child has
// exited, the child alone when it leads no group, SIGKILL to the child alone
// when the group may not be signalled, and nothing when the group is gone.
void signal_child_group(ChildProcess& child, int signal_number);

// Whether the child exits within `limit`; a limit of 0 or less only checks.
bool wait_for_exit(ChildProcess& child, Seconds limit);

// Stall ending: SIGTERM to the group; SIGKILL to the group once the grace has
// passed with the child or any other member still there. The child is reaped.
void terminate_process_tree(ChildProcess& child, Seconds grace);

// The orderly Ctrl-C sequence of a policy: SIGINT, SIGINT, SIGKILL, each step
// only when the child outlives the previous grace. The child is reaped.
void interrupt_child(ChildProcess& child, const InterruptPolicy& policy);

// After the child has exited: SIGTERM to what is left in the group it led,
// then SIGKILL if something is still there after `grace`. An absent group or
// a refused signal is ignored.
void end_leftover_group(const ChildProcess& child, Seconds grace);

// A descriptor that becomes readable when the child exits, so poll loops wake
// at once; invalid where the system offers none (callers poll on a timer).
UniqueFd open_exit_fd(const ChildProcess& child);

}  // namespace opforge
