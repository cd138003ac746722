#pragma once
// The local checkout of the compiler source that optimize runs may let the
// agent read: kept in a per-user cache, cloned shallowly on first use and
// never fetched again, reported as its path and HEAD commit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kCompilerSourceCacheVariable = "OPFORGE_COMPILER_SOURCE_CACHE_DIR";

struct CompilerSourceInfo {
  fs::path path;
  std::string commit;
};

// Runs git with the argument list (program first) in the working directory
// and returns its standard output; GitCommandError when it fails.
using GitRunner =
    std::function<std::string(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd)>;

// "Failed to run {arguments joined by spaces}: {detail}".
class GitCommandError : public ValueError {
 public:
  GitCommandError(std::vector<std::string> arguments, std::string detail);
  [[nodiscard]] const std::vector<std::string>& arguments() const { return arguments_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

 private:
  std::vector<std::string> arguments_;
  std::string detail_;
};

// Bound for one git command; a shallow clone of a large repository over a
// slow link takes minutes, not this long.
inline constexpr Seconds kGitCommandLimit{1800};

// A runner that starts git directly (no shell) with GIT_TERMINAL_PROMPT=0
// and standard input from /dev/null, so a credential prompt can never wait
// for an answer, and ends it after `limit`. An interrupt ends it too and
// raises InterruptedError.
GitRunner make_git_runner(Seconds limit = kGitCommandLimit);

// The clone address the program was built with.
std::string default_compiler_source_repository();

// OPFORGE_COMPILER_SOURCE_CACHE_DIR when set and not empty ("~" expanded,
// made absolute), else ~/.opforge.
fs::path compiler_source_cache_base();

// <cache base>/compiler-sources/AscendNPU-IR, with the configured base when
// none is given.
fs::path default_compiler_source_path(const std::optional<fs::path>& cache_base = {});

// Mode "off" gives absent; "auto" clones the checkout when it is missing,
// validates it and reads its commit. Any other mode, and every failure, is a
// ValueError. The clone is made in a hidden sibling directory and renamed
// into place, so the checkout path never holds half a clone; when another
// run put a checkout there first, ours is discarded.
std::optional<CompilerSourceInfo> prepare_compiler_source(
    std::string_view mode, const std::optional<fs::path>& cache_base = {}, const GitRunner& git = {},
    const std::string& repository = default_compiler_source_repository());

}  // namespace opforge
