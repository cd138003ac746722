#pragma once
// A generation command run through the binary against a fake agent: a
// workspace holding the relu operator and a file the run must not touch, a
// snapshot taken before the run, and the check that the run left the
// workspace as it found it apart from what the agent wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "support/test_support.hpp"
#include "support/workspace_snapshot.hpp"

namespace opforge::testing {

inline const std::string kReluOperator = "def relu(x):\n    return x if x > 0 else 0.0\n";

class GenerationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    write_file(workspace() / "relu.py", kReluOperator);
    write_file(workspace() / "notes.txt", "keep me\n");
    before_ = workspace_snapshot(workspace());
  }

  [[nodiscard]] std::filesystem::path workspace() const { return dir_ / "relu-ws"; }
  [[nodiscard]] std::string operator_file() const { return (workspace() / "relu.py").string(); }

  // opforge in the workspace with the fake agent's environment, plus
  // `extra_env` and without the variables in `unset`.
  CommandResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env = {},
                    const std::vector<std::string>& unset = {}) const {
    RunOptions options;
    options.env = agent_.env();
    for (const auto& [name, value] : extra_env) options.env[name] = value;
    options.unset = unset;
    options.cwd = workspace();
    options.timeout_seconds = 90;
    return run_opforge(args, options);
  }

  [[nodiscard]] std::vector<Json> invocations() const { return agent_.records("invocation"); }

  // Starts opforge in the workspace without waiting for it.
  [[nodiscard]] ChildProcess start(const std::vector<std::string>& args) const {
    SpawnOptions spawn;
    spawn.argv = {opforge_binary().string()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = workspace();
    EnvironmentMap environment = current_environment();
    for (const auto& [name, value] : agent_.env()) environment[name] = value;
    spawn.environment = environment;
    spawn.stdout_mode = StreamMode::null;
    spawn.stderr_mode = StreamMode::null;
    return spawn_process(spawn);
  }

  // Waits until the fake agent has left a record of `kind`.
  [[nodiscard]] std::vector<Json> await_records(const std::string& kind) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agent_.records(kind).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return agent_.records(kind);
  }

  // The workspace holds what it held before plus `added`.
  void expect_restored(const std::map<std::string, std::string>& added = {}) const {
    std::map<std::string, std::string> expected = before_;
    expected.insert(added.begin(), added.end());
    EXPECT_EQ(workspace_snapshot_without_logs(workspace()), expected);
  }

  TempDir dir_;
  FakeAgentSetup agent_{dir_.path()};
  std::map<std::string, std::string> before_;
};

}  // namespace opforge::testing
