#include "opforge/agents/claude/claude_command.hpp"

#include <algorithm>
#include <cctype>
#include <re2/re2.h>

#include "opforge/agents/stream/command_classifier.hpp"
#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/ascii_text.hpp"

namespace opforge {
namespace {

const RE2& powershell_wrapper() {
  static const RE2 pattern(R"re((?is)^"[^"]*\\powershell\.exe"\s+-command\s+"(.*)"$)re");
  return pattern;
}

}  // namespace

std::string unwrap_claude_command(std::string_view command) {
  const std::string stripped(strip_text(command));
  std::string inner;
  if (!RE2::FullMatch(stripped, powershell_wrapper(), &inner)) return std::string(command);
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
    return inner.substr(1, inner.size() - 2);
  }
  return inner;
}

bool has_ssh_word(std::string_view command) {
  const std::string lowered = ascii_lowered(command);
  for (const std::string_view word : split_whitespace(lowered)) {
    const std::size_t slash = word.rfind('/');
    if ((slash == std::string_view::npos ? word : word.substr(slash + 1)) == "ssh") return true;
  }
  return false;
}

std::string classify_claude_command_kind(std::string_view command) {
  std::string kind = classify_command_kind(command);
  // The shared rules also take "scp" and "@" for a remote benchmark; here
  // only ssh counts (an ssh word always puts "ssh" in the text).
  if (kind == "remote_bench" && ascii_lowered(command).find("ssh") == std::string::npos) return "benchmark";
  // The shared rules need a host after the ssh word.
  if (kind == "local_command" && has_ssh_word(command)) return "remote_command";
  return kind;
}

}  // namespace opforge
