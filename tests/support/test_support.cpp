/*
 * Implements the shared test helpers. TempDir makes a unique directory under the system temp path
 * and deletes it later, and the file helpers write and read whole files. run_program spawns a
 * child with an edited copy of our environment and folds its outcome into one exit code;
 * run_opforge puts the built binary's path in front of the arguments. process_gone polls /proc
 * until a process disappears or turns zombie.
 */
#include "support/test_support.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "opforge-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why the pattern must be a writable
  // string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions on the top directory are added back first, in case a test removed them.
  // Errors are ignored because the destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& text, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // trunc replaces whatever the file held before.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path source_dir() { return OPFORGE_SOURCE_DIR; }
fs::path opforge_binary() { return OPFORGE_BINARY; }

CommandResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = options.cwd;
  EnvironmentMap environment = current_environment();
  // Names to unset are erased before env is applied, so a name that appears in both ends up set.
  for (const auto& name : options.unset) environment.erase(name);
  for (const auto& [name, value] : options.env) environment[name] = value;
  spawn.environment = environment;
  const CapturedRun run = run_captured(spawn, Seconds(options.timeout_seconds));
  CommandResult result;
  if (const auto* exited = std::get_if<Exited>(&run.outcome)) {
    result.exit_code = exited->code;
  } else if (const auto* signaled = std::get_if<Signaled>(&run.outcome)) {
    // A signal maps to 128 plus its number, as shells report it; SIGKILL (9) gives 137.
    result.exit_code = 128 + signaled->signal_number;
  } else if (std::holds_alternative<TimedOut>(run.outcome)) {
    // -2 marks a timeout, and any other outcome keeps the default of -1.
    result.exit_code = -2;
  }
  result.out = run.stdout_text;
  result.err = run.stderr_text;
  return result;
}

CommandResult run_opforge(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{opforge_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

bool process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name in parentheses may itself contain ')', so the state letter is read two
    // characters after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  return false;
}

}  // namespace opforge::testing
