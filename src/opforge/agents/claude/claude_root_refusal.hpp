#pragma once
// Claude refuses --dangerously-skip-permissions when it runs as root unless
// the environment has IS_SANDBOX=1. We never set that for the user; when the
// refusal shows up we say what to do about it.
#include <string>
#include <string_view>

namespace opforge {

inline constexpr const char* kClaudeRootRefusalHint =
    "opforge: Claude refuses --dangerously-skip-permissions when run as root; if this is a "
    "sandbox where that is safe, set IS_SANDBOX=1 in the environment and run again.";

// True when the text holds Claude's refusal to skip permissions as root.
bool mentions_claude_root_refusal(std::string_view text);

}  // namespace opforge
