#pragma once
// What a shell command run by Claude's Bash or PowerShell tool was for. The
// kinds are those of the Codex classifier; only the wrappers and the test for
// "runs on another host" differ, because Claude reports the command exactly
// as the model wrote it.
#include <string>
#include <string_view>

namespace opforge {

// "C:\...\powershell.exe" -Command "<script>" gives the script (one further
// pair of enclosing double quotes removed); any other command, including a
// single-quoted script, comes back unchanged.
std::string unwrap_claude_command(std::string_view command);

// True when a whitespace-separated word of the command is "ssh" after its
// last slash (/usr/bin/ssh, ssh), in any letter case.
bool has_ssh_word(std::string_view command);

// classify_command_kind, except that a command counts as remote only through
// ssh: "scp" or an at sign alone keep a benchmark a `benchmark`, and a lone
// ssh word makes a `remote_command`.
std::string classify_claude_command_kind(std::string_view command);

}  // namespace opforge
