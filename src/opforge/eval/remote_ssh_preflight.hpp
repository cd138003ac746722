#pragma once
// Proves that key-based, non-interactive SSH access to a remote target works
// before a command starts using it.
#include <string>
#include <vector>

namespace opforge {

std::vector<std::string> build_remote_ssh_preflight_command(const std::string& remote);
std::string format_ssh_copy_id_command(const std::string& remote);

// Returns when the target is ready; raises RuntimeError (or ValueError for a
// target the run-eval skill cannot parse) with the message to show.
void ensure_remote_ssh_ready(const std::string& remote);

}  // namespace opforge
