/*
 * Reports whether text mentions the skip-permissions flag together with "root" or "sudo".
 */
#include "opforge/agents/claude_root_refusal.hpp"

#include <algorithm>
#include <cctype>

namespace opforge {

bool mentions_claude_root_refusal(std::string_view text) {
  const std::size_t flag = text.find("--dangerously-skip-permissions");
  if (flag == std::string_view::npos) return false;
  // The flag must match exactly, but the two words are searched in a lowercased copy, so "SUDO" or
  // "Root" also count.
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("root") != std::string::npos || lowered.find("sudo") != std::string::npos;
}

}  // namespace opforge
