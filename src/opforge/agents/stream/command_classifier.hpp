#pragma once
// What a shell command an agent ran was for (test, benchmark, contract
// check, remote run, ...), where it ran, and which files it read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opforge {

// The script inside the shell wrapper the agent put around it:
//   "C:\...\powershell.exe" -Command '<script>'   (Codex on Windows)
//   /bin/bash -lc '<script>'                      (Codex on POSIX)
// A command in any other shape comes back unchanged.
std::string unwrap_command(std::string_view command);

// "powershell" when the raw command mentions PowerShell, else "bash".
std::string command_shell(std::string_view raw_command);

// compare_perf, compare_result, check_baseline, check_round,
// correctness_test, remote_bench, benchmark, profile, remote_command or
// local_command, from the unwrapped command.
std::string classify_command_kind(std::string_view command);

// True when the command looks like it reaches another host (ssh, scp, @).
bool remote_from_command(std::string_view command);

// The word right after the first "ssh" word (any directory), else absent.
std::optional<std::string> extract_remote(std::string_view command);

// Paths the command reads with Get-Content, cat, type, head, tail, more or
// less, enclosing quotes removed, each once, in order of first appearance.
std::vector<std::string> command_read_paths(std::string_view command);

}  // namespace opforge
