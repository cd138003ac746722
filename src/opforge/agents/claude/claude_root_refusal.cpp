/*
 * Detects Claude's refusal to run as root: the exact flag text must appear case-sensitively,
 * together with "root" or "sudo" in any ASCII case anywhere in the text.
 */
#include "opforge/agents/claude/claude_root_refusal.hpp"

#include <algorithm>
#include <cctype>

#include "opforge/core/ascii_text.hpp"

namespace opforge {

bool mentions_claude_root_refusal(std::string_view text) {
  const std::size_t flag = text.find("--dangerously-skip-permissions");
  if (flag == std::string_view::npos) return false;
  const std::string lowered = ascii_lowered(text);
  return lowered.find("root") != std::string::npos || lowered.find("sudo") != std::string::npos;
}

}  // namespace opforge
