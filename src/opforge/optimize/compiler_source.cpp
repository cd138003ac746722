/*
 * Provides a local git checkout of the compiler sources for source analysis.
 * prepare_compiler_source finds the checkout under the cache base and clones it when no entry
 * exists there. The clone goes through a hidden sibling directory that is renamed into place. It
 * then validates the checkout and reads the HEAD commit through a GitRunner. make_git_runner runs
 * git with no terminal prompts and raises GitCommandError with the most useful detail. Concurrent
 * preparers coexist: the first rename wins, and the others discard their clones.
 */
#include "opforge/optimize/compiler_source.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/paths.hpp"

#ifndef OPFORGE_COMPILER_SOURCE_REPOSITORY
#error "OPFORGE_COMPILER_SOURCE_REPOSITORY is set by CMake"
#endif

namespace opforge {
namespace {

constexpr const char* kCheckoutName = "AscendNPU-IR";
// git asks for credentials on the terminal unless told not to.
const std::pair<std::string, std::string> kNoTerminalPrompt{"GIT_TERMINAL_PROMPT", "0"};

// With the error_code form, a read failure other than "not found" counts as existing. A dangling
// link also counts as existing, because the link is not followed.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Detail precedence is stderr, then stdout, then a timeout, then the exit code. An empty-output
// timeout at a limit of 30 gives "did not finish within 30 seconds".
std::string failure_detail(const CapturedRun& run, Seconds limit) {
  const std::string_view err = trim_blanks(run.stderr_text);
  if (!err.empty()) return std::string(err);
  const std::string_view out = trim_blanks(run.stdout_text);
  if (!out.empty()) return std::string(out);
  if (std::holds_alternative<TimedOut>(run.outcome)) {
    return fmt::format("did not finish within {:g} seconds", limit.count());
  }
  return fmt::format("exit code {}", outcome_return_code(run.outcome));
}

// The hidden sibling a clone is made in; removed again unless released.
class CloneDirectory {
 public:
  explicit CloneDirectory(const fs::path& checkout) {
    // The clone sits in the checkout's own parent, so the later rename stays on one file system.
    std::string pattern =
        (checkout.parent_path() / fmt::format(".{}.clone-XXXXXX", checkout.filename().string())).string();
    // mkdtemp rewrites the XXXXXX in place, so path_ is taken from the pattern only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw ValueError(fmt::format("Failed to create a clone directory beside {}: {}", display_path(checkout),
                                   std::strerror(errno)));
    }
    path_ = pattern;
  }
  CloneDirectory(const CloneDirectory&) = delete;
  CloneDirectory& operator=(const CloneDirectory&) = delete;
  // path_ is empty only after a successful move. Otherwise the clone is removed, including when
  // git or the move throws.
  ~CloneDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

  // Moves the clone to `target` unless something is there already; then the
  // clone stays ours and is removed with us.
  void move_into_place(const fs::path& target) {
    // RENAME_NOREPLACE makes the move atomic against a checkout appearing at the same moment.
    int result = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: rename(2) still refuses a
      // directory that is not empty, and a real checkout never is.
      result = entry_exists(target) ? -1 : ::rename(path_.c_str(), target.c_str());
    }
    if (result == 0) {
      // Clearing path_ hands the directory over, so the destructor leaves the checkout alone.
      path_.clear();
      return;
    }
    // Someone else's checkout got there first; any other failure is news.
    if (errno == EEXIST || errno == ENOTEMPTY || entry_exists(target)) return;
    throw ValueError(fmt::format("Failed to move the compiler source checkout into {}: {}", display_path(target),
                                 std::strerror(errno)));
  }

 private:
  fs::path path_;
};

void clone_checkout(const fs::path& checkout, const GitRunner& git, const std::string& repository) {
  std::error_code error;
  // The parent must exist before mkdtemp can create the sibling in it.
  fs::create_directories(checkout.parent_path(), error);
  if (error) {
    throw ValueError(fmt::format("Failed to create {}: {}", display_path(checkout.parent_path()), error.message()));
  }
  CloneDirectory clone(checkout);
  try {
    // --depth 1 fetches only the latest commit.
    git({"git", "clone", "--depth", "1", repository, clone.path().string()}, std::nullopt);
  } catch (const GitCommandError& failure) {
    // Name the checkout the user knows, not our hidden directory.
    throw GitCommandError({"git", "clone", "--depth", "1", repository, checkout.string()}, failure.detail());
  }
  clone.move_into_place(checkout);
}

void validate_checkout(const fs::path& checkout) {
  std::error_code error;
  const fs::file_status status = fs::status(checkout, error);
  // fs::status follows links, so a link to a directory is accepted. In the error_code form, a
  // failed read reports the path as nonexistent.
  if (!fs::exists(status)) {
    throw ValueError(fmt::format("Compiler source path does not exist: {}", display_path(checkout)));
  }
  if (!fs::is_directory(status)) {
    throw ValueError(fmt::format("Compiler source path is not a directory: {}", display_path(checkout)));
  }
  // exists accepts .git as either a directory or a file.
  if (!fs::exists(checkout / ".git", error)) {
    throw ValueError(fmt::format("Compiler source path is not a git checkout: {}", display_path(checkout)));
  }
}

}  // namespace

GitCommandError::GitCommandError(std::vector<std::string> arguments, std::string detail)
    : ValueError(fmt::format("Failed to run {}: {}", fmt::join(arguments, " "), detail)),
      arguments_(std::move(arguments)),
      detail_(std::move(detail)) {}

GitRunner make_git_runner(Seconds limit) {
  // Each call copies the current environment and overrides the prompt variable. With stdin null,
  // git cannot read credentials from a terminal.
  return [limit](const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd) {
    SpawnOptions options;
    options.argv = arguments;
    options.cwd = cwd;
    EnvironmentMap environment = current_environment();
    environment.insert_or_assign(kNoTerminalPrompt.first, kNoTerminalPrompt.second);
    options.environment = std::move(environment);
    options.stdin_mode = StreamMode::null;
    const CapturedRun run = run_captured(options, limit);
    // A spawn failure is described by strerror. A timeout, a signal or a non-zero exit uses
    // failure_detail, and stdout is returned untrimmed.
    if (const auto* failed = std::get_if<SpawnFailed>(&run.outcome)) {
      throw GitCommandError(arguments, std::strerror(failed->error_number));
    }
    const auto* exited = std::get_if<Exited>(&run.outcome);
    if (exited == nullptr || exited->code != 0) throw GitCommandError(arguments, failure_detail(run, limit));
    return run.stdout_text;
  };
}

std::string default_compiler_source_repository() { return OPFORGE_COMPILER_SOURCE_REPOSITORY; }

fs::path compiler_source_cache_base() {
  // A non-empty variable wins. "~" is expanded, and a relative result is made absolute against the
  // current directory.
  if (const auto configured = get_nonempty_env(kCompilerSourceCacheVariable)) {
    return absolute_path(expand_user(*configured));
  }
  return absolute_path(expand_user("~/.opforge"));
}

fs::path default_compiler_source_path(const std::optional<fs::path>& cache_base) {
  // Without a configured base this gives ~/.opforge/compiler-sources/AscendNPU-IR, with "~"
  // expanded.
  return (cache_base ? *cache_base : compiler_source_cache_base()) / "compiler-sources" / kCheckoutName;
}

std::optional<CompilerSourceInfo> prepare_compiler_source(std::string_view mode,
                                                          const std::optional<fs::path>& cache_base,
                                                          const GitRunner& git, const std::string& repository) {
  // Only "off" and "auto" are accepted, and any other text raises ValueError.
  if (mode == "off") return std::nullopt;
  if (mode != "auto") throw ValueError(fmt::format("Unsupported compiler source analysis mode: {}", mode));
  // An empty GitRunner falls back to make_git_runner's default limit.
  const GitRunner run_git = git ? git : make_git_runner();
  const fs::path checkout = default_compiler_source_path(cache_base);

  // An existing entry of any kind skips cloning and is never updated. validate_checkout then
  // rejects a non-directory or a directory without .git.
  if (!entry_exists(checkout)) clone_checkout(checkout, run_git, repository);
  validate_checkout(checkout);

  // Runs inside the checkout. The output is trimmed, and an empty commit is an error.
  const std::string output = run_git({"git", "rev-parse", "HEAD"}, checkout);
  const std::string_view commit = trim_blanks(output);
  if (commit.empty()) {
    throw ValueError(fmt::format("Unable to resolve compiler source commit for {}", display_path(checkout)));
  }
  return CompilerSourceInfo{checkout, std::string(commit)};
}

}  // namespace opforge
