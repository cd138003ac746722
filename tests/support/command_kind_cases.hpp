#pragma once
// The one table of shell commands and their kinds that the C++ classifier,
// the Codex trace hook (Python) and the OpenCode plugin (JavaScript) are all
// tested against, so the three cannot drift apart.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

inline std::filesystem::path command_kind_cases_path() {
  return source_dir() / "tests/fixtures/command-kinds.json";
}

struct CommandKindCase {
  std::string command;
  std::string kind;
  std::optional<std::string> remote;  // the word after ssh
};

inline std::vector<CommandKindCase> command_kind_cases() {
  const Json table = parse_json(read_file(command_kind_cases_path()));
  std::vector<CommandKindCase> cases;
  for (const Json& row : table.at("cases")) {
    const Json& remote = row.at("remote");
    cases.push_back({row.at("command").get<std::string>(), row.at("kind").get<std::string>(),
                     remote.is_null() ? std::nullopt : std::optional<std::string>(remote.get<std::string>())});
  }
  return cases;
}

}  // namespace opforge::testing
