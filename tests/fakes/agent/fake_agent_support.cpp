/*
 * Test-side helpers for the fake agent. FakeAgentSetup makes a bin directory holding a symlink to
 * one Python script under every name in kFakeAgentNames. It also writes the scenario JSON and
 * parses the JSON lines found in the record file. env() ties these together by putting the bin
 * directory first on PATH and pointing OPFORGE_FAKE_AGENT_SCENARIO and OPFORGE_FAKE_AGENT_RECORD
 * at those two files. run_with_input spawns a program with all three standard streams piped, feeds
 * it input, then collects its output under a timeout.
 */
#include "fakes/agent/fake_agent_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge::testing {

fs::path fake_agent_script() { return source_dir() / "tests/fakes/agent/fake_agent.py"; }

fs::path fake_agent_fixture(const std::string& name) {
  return source_dir() / "tests/fixtures/fake-agent" / name;
}

FakeAgentSetup::FakeAgentSetup(const fs::path& root)
    : bin_dir_(root / "bin"),
      scenario_path_(root / "fake-agent-scenario.json"),
      record_path_(root / "fake-agent-record.jsonl") {
  fs::create_directories(bin_dir_);
  for (const auto& name : kFakeAgentNames) {
    // create_symlink throws if the name already exists, so each root takes one setup.
    fs::create_symlink(fake_agent_script(), bin_dir_ / name);
  }
}

void FakeAgentSetup::set_scenario(const Json& scenario) const {
  write_file(scenario_path_, scenario.dump(2));
}

std::map<std::string, std::string> FakeAgentSetup::env() const {
  // Falls back to /usr/bin:/bin when PATH is unset.
  const std::string path = get_env("PATH").value_or("/usr/bin:/bin");
  return {{"PATH", bin_dir_.string() + ":" + path},
          {"OPFORGE_FAKE_AGENT_SCENARIO", scenario_path_.string()},
          {"OPFORGE_FAKE_AGENT_RECORD", record_path_.string()}};
}

std::vector<Json> FakeAgentSetup::records(const std::string& kind) const {
  std::vector<Json> found;
  // A record file that does not exist yet fails to open, and the loop then reads nothing, so
  // records returns an empty vector before the fake has run.
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line that is not valid JSON makes parse throw out of records.
    Json record = Json::parse(line);
    // An empty kind matches every record; a record with no "kind" field reads as "" and matches
    // only an empty kind.
    if (kind.empty() || record.value("kind", "") == kind) found.push_back(std::move(record));
  }
  return found;
}

namespace {

// Reads until end of file or any error other than EINTR, and returns what was read so far in both
// cases.
std::string drain(UniqueFd& fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

}  // namespace

CommandResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                             const RunOptions& options) {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = options.cwd;
  EnvironmentMap environment = current_environment();
  for (const auto& name : options.unset) environment.erase(name);
  for (const auto& [name, value] : options.env) environment[name] = value;
  spawn.environment = environment;
  spawn.stdin_mode = StreamMode::pipe;
  spawn.stdout_mode = StreamMode::pipe;
  spawn.stderr_mode = StreamMode::pipe;
  // A child that exits before reading everything must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  ChildProcess child = spawn_process(spawn);
  std::string out;
  std::string err;
  // Readers first, so a child that answers before reading all input never blocks.
  std::thread out_reader([&] { out = drain(child.stdout_pipe()); });
  std::thread err_reader([&] { err = drain(child.stderr_pipe()); });
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t count = ::write(child.stdin_pipe().get(), input.data() + sent, input.size() - sent);
    if (count < 0 && errno == EINTR) continue;
    // Zero or an error stops sending, and the rest of the input is dropped without any report.
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  // Closing the write end gives the child end of file on its standard input.
  child.stdin_pipe().reset();
  const auto outcome = child.wait_for(Seconds(options.timeout_seconds));
  CommandResult result;
  if (!outcome) {
    // On timeout the child is terminated and the result carries -2, a code neither branch below
    // produces.
    child.terminate();
    result.exit_code = -2;
  } else if (const auto* exited = std::get_if<Exited>(&*outcome)) {
    result.exit_code = exited->code;
  } else if (const auto* signaled = std::get_if<Signaled>(&*outcome)) {
    // A signal death maps to 128 plus the signal number, as in shells.
    result.exit_code = 128 + signaled->signal_number;
  }
  // The threads write out and err by reference, so they are joined only after the wait, and before
  // the strings are moved.
  out_reader.join();
  err_reader.join();
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

}  // namespace opforge::testing
