#pragma once
// Trust for opforge's own Codex hooks for one run. Codex runs a hook only
// when its current hash is trusted; `codex app-server` lists every hook it
// would run ("hooks/list") with its key and hash, and `-c hooks.state=...`
// accepts that trust for one launch without writing anything to the user's
// configuration.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/codex/codex_config.hpp"

namespace opforge {

struct CodexHookTrustAnswer {
  // Our hooks as Codex listed them; empty when the listing failed.
  std::vector<CodexHookTrust> trusted;
  // The commands of those hooks, in the same order.
  std::vector<std::string> listed_commands;
  // Why no listing came back; absent when one did.
  std::optional<std::string> failure;
};

// Asks `<executable> app-server` (started with `config_overrides`, in
// `workdir`) which hooks it sees, and returns those whose command is one of
// `our_commands`. Every wait is bounded by `limit_seconds`; the server is
// ended afterwards.
CodexHookTrustAnswer request_codex_hook_trust(const std::string& executable,
                                              const std::filesystem::path& workdir,
                                              const std::vector<std::string>& config_overrides,
                                              const std::vector<std::string>& our_commands,
                                              double limit_seconds = 20);

}  // namespace opforge
