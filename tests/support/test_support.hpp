#pragma once
// Helpers shared by the tests: temporary directories, file writing and
// running the built opforge binary.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace opforge::testing {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, bool executable = false);
std::string read_file(const fs::path& path);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built opforge with `args`; `env` entries are added to (or, with
// an empty value and `unset`, removed from) our environment.
struct RunOptions {
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::optional<fs::path> cwd;
  double timeout_seconds = 120;
};
CommandResult run_opforge(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs any program the same way.
CommandResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

fs::path source_dir();
fs::path opforge_binary();

// Whether `pid` is gone, or a zombie nobody has reaped yet, within 5 s; a
// process still alive then is killed so it cannot outlive the test.
bool process_gone(pid_t pid);

}  // namespace opforge::testing
