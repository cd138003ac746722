#pragma once
// Test side of the fake agent (tests/fakes/agent/fake_agent.py): a bin
// directory with the fake under every agent name, its scenario, and the
// records it leaves.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

inline const std::vector<std::string> kFakeAgentNames = {"codex", "claude", "opencode", "pi",
                                                         "traecli"};

fs::path fake_agent_script();
// tests/fixtures/fake-agent/<name>
fs::path fake_agent_fixture(const std::string& name);

// Creates <root>/bin with the fake under every agent name, and keeps the
// scenario and record files under <root>.
class FakeAgentSetup {
 public:
  explicit FakeAgentSetup(const fs::path& root);

  [[nodiscard]] const fs::path& bin_dir() const { return bin_dir_; }
  [[nodiscard]] const fs::path& scenario_path() const { return scenario_path_; }
  [[nodiscard]] const fs::path& record_path() const { return record_path_; }

  void set_scenario(const Json& scenario) const;
  // PATH with the bin directory first, and the scenario and record variables.
  [[nodiscard]] std::map<std::string, std::string> env() const;
  // Records of one kind ("invocation", "hook", "signal", ...), or all.
  [[nodiscard]] std::vector<Json> records(const std::string& kind = "invocation") const;

 private:
  fs::path bin_dir_;
  fs::path scenario_path_;
  fs::path record_path_;
};

// Runs a program with `input` on its standard input (closed afterwards).
CommandResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                             const RunOptions& options = {});

}  // namespace opforge::testing
