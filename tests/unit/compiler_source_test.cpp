#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/compiler_source.hpp"
#include "support/error_text.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::error_text;
using testing::CommandResult;
using testing::run_program;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Passes an identity on the command line so `commit` works without any global git configuration. A
// nonzero exit throws with git's stderr. Trailing newlines are cut: if the output is only `"\n"`,
// `find_last_not_of` gives npos, and npos + 1 wraps to 0, giving an empty string.
std::string git_output(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const CommandResult result = run_program(argv);
  if (result.exit_code != 0) throw std::runtime_error("git failed: " + result.err);
  return std::string(result.out.substr(0, result.out.find_last_not_of('\n') + 1));
}

// Names in a directory, hidden ones included: a left-over clone shows here.
std::vector<std::string> entries(const fs::path& directory) {
  // The listing is sorted so comparisons do not depend on directory iteration order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A bare repository with one commit, reached through a file:// address.
class CompilerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the work tree must have a commit before the bare clone is made from it.
    if (run_program({"git", "--version"}).exit_code != 0) GTEST_SKIP() << "git is not installed";
    write_file(work_ / "README.md", "compiler\n");
    git_output({"init", "-q", work_.string()});
    commit("first");
    git_output({"clone", "-q", "--bare", work_.string(), bare_.string()});
  }
  // Rewrites `log.txt` with the message so that every commit has a change to record.
  void commit(const std::string& message) {
    write_file(work_ / "log.txt", message + "\n");
    git_output({"-C", work_.string(), "add", "-A"});
    git_output({"-C", work_.string(), "commit", "-q", "-m", message});
  }
  std::string bare_head() { return git_output({"--git-dir", bare_.string(), "rev-parse", "HEAD"}); }
  std::string url() const { return "file://" + bare_.string(); }
  // Mirrors the `compiler-sources/AscendNPU-IR` layout under the cache base that
  // `default_compiler_source_path` also produces.
  fs::path checkout() const { return cache_ / "compiler-sources" / "AscendNPU-IR"; }

  // Declared first because the path members below are initialized from it in declaration order.
  TempDir dir_;
  fs::path work_ = dir_ / "work";
  fs::path bare_ = dir_ / "AscendNPU-IR.git";
  fs::path cache_ = dir_ / "cache";
};

TEST_F(CompilerSourceTest, ClonesOnceAndNeverFetchesAgain) {
  std::vector<std::string> calls;
  const GitRunner real = make_git_runner();
  // Element 1 holds the git subcommand, as the expected `clone` and `rev-parse` lists show.
  const GitRunner recording = [&](const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd) {
    calls.push_back(arguments.at(1));
    return real(arguments, cwd);
  };
  const auto first = prepare_compiler_source("auto", cache_, recording, url());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, checkout());
  EXPECT_EQ(first->commit, bare_head());
  // Only the final directory exists, so no temporary clone is left beside it.
  EXPECT_EQ(entries(checkout().parent_path()), std::vector<std::string>{"AscendNPU-IR"});
  EXPECT_EQ(calls, (std::vector<std::string>{"clone", "rev-parse"}));

  // A new commit is pushed to the bare repository. The second prepare must still report the old
  // head and run only `rev-parse`, which proves an existing checkout is never fetched again.
  const std::string old_head = first->commit;
  commit("second");
  git_output({"-C", work_.string(), "push", "-q", bare_.string(), "HEAD"});
  ASSERT_NE(bare_head(), old_head);
  calls.clear();
  const auto again = prepare_compiler_source("auto", cache_, recording, url());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commit, old_head);
  EXPECT_EQ(calls, std::vector<std::string>{"rev-parse"});
}

TEST_F(CompilerSourceTest, ConcurrentPreparesLeaveOneCompleteCheckout) {
  // Both clones finish before either is moved into place.
  std::barrier both_cloning(2);
  const GitRunner real = make_git_runner();
  // Each clone waits at the barrier after it finishes, so both threads hold a complete clone
  // before either tries to move it into place.
  const GitRunner meeting = [&](const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd) {
    const bool cloning = arguments.at(1) == "clone";
    std::string output;
    try {
      output = real(arguments, cwd);
    } catch (...) {
      // Dropping lowers the barrier's expected count, so the surviving thread is released instead
      // of blocking forever.
      if (cloning) both_cloning.arrive_and_drop();  // never leave the other thread waiting
      throw;
    }
    if (cloning) both_cloning.arrive_and_wait();
    return output;
  };
  std::optional<CompilerSourceInfo> results[2];
  std::string failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value so each thread writes only its own slot of `results` and
    // `failures`.
    threads.emplace_back([&, i] {
      try {
        results[i] = prepare_compiler_source("auto", cache_, meeting, url());
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failures[i], "");
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->commit, bare_head());
  }
  // One entry and an empty `status --porcelain` mean the losing clone was discarded and the kept
  // checkout is a clean work tree.
  EXPECT_EQ(entries(checkout().parent_path()), std::vector<std::string>{"AscendNPU-IR"});
  EXPECT_EQ(git_output({"-C", checkout().string(), "status", "--porcelain"}), "");
}

TEST_F(CompilerSourceTest, AFailedCloneLeavesNothingBehind) {
  const std::string missing = "file://" + (dir_ / "missing.git").string();
  // An empty runner still runs real git, as the message shows. The message holds the full clone
  // command (`--depth 1`, the address, the destination) and then git's own stderr.
  const std::string message = error_text([&] { prepare_compiler_source("auto", cache_, {}, missing); });
  EXPECT_TRUE(message.starts_with("Failed to run git clone --depth 1 " + missing + " " + checkout().string() + ": "))
      << message;
  EXPECT_NE(message.find("missing.git"), std::string::npos) << "git's own reason is kept: " << message;
  EXPECT_EQ(entries(checkout().parent_path()), std::vector<std::string>{});
}

TEST_F(CompilerSourceTest, MissingGitIsReportedWithTheCloneCommand) {
  TempDir empty_bin;
  // A `PATH` holding only an empty directory makes starting git fail. The system error text is
  // appended to the same clone command prefix.
  const ScopedEnv path("PATH", empty_bin.path().string());
  const std::string message = error_text([&] { prepare_compiler_source("auto", cache_, {}, url()); });
  EXPECT_EQ(message, "Failed to run git clone --depth 1 " + url() + " " + checkout().string() +
                         ": No such file or directory");
  EXPECT_EQ(entries(checkout().parent_path()), std::vector<std::string>{});
}

TEST_F(CompilerSourceTest, ExistingPathsAreValidatedWithoutCloning) {
  // The blank `" \n"` output stands for an unresolvable commit. It only matters once `.git`
  // exists.
  const GitRunner refuse_clone = [](const std::vector<std::string>& arguments, const std::optional<fs::path>&) {
    if (arguments.at(1) == "clone") ADD_FAILURE() << "no clone expected";
    return std::string(" \n");
  };
  const std::string shown = checkout().string();
  // The four states are checked in turn: a plain directory, a directory with `.git`, a regular
  // file, and a dangling symlink. Each one is reported without cloning over the existing path.
  fs::create_directories(checkout());
  EXPECT_EQ(error_text([&] { prepare_compiler_source("auto", cache_, refuse_clone, url()); }),
            "Compiler source path is not a git checkout: " + shown);
  fs::create_directories(checkout() / ".git");
  EXPECT_EQ(error_text([&] { prepare_compiler_source("auto", cache_, refuse_clone, url()); }),
            "Unable to resolve compiler source commit for " + shown);
  fs::remove_all(checkout());
  write_file(checkout(), "not a directory\n");
  EXPECT_EQ(error_text([&] { prepare_compiler_source("auto", cache_, refuse_clone, url()); }),
            "Compiler source path is not a directory: " + shown);
  fs::remove(checkout());
  fs::create_symlink(dir_ / "nowhere", checkout());
  EXPECT_EQ(error_text([&] { prepare_compiler_source("auto", cache_, refuse_clone, url()); }),
            "Compiler source path does not exist: " + shown);
}

TEST_F(CompilerSourceTest, ModesOtherThanAutoCloneNothing) {
  // `"off"` yields no source. Any other mode besides `"auto"` raises `ValueError`. Neither one
  // creates the cache directory.
  EXPECT_EQ(prepare_compiler_source("off", cache_, {}, url()), std::nullopt);
  EXPECT_THROW(prepare_compiler_source("always", cache_, {}, url()), ValueError);
  EXPECT_EQ(error_text([&] { prepare_compiler_source("always", cache_, {}, url()); }),
            "Unsupported compiler source analysis mode: always");
  EXPECT_FALSE(fs::exists(cache_));
}

// A fake git that reports how it was started, or hangs.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For `clone --depth 1 <url> <dest>`, `$5` is the destination, so the fake creates
    // `<dest>/.git`. When `HANG` is set it sleeps instead. For `rev-parse` it echoes the prompt
    // variable and the first stdin line, or `empty`. That echo becomes the reported commit.
    write_file(bin_ / "git",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  clone) [ -n \"$HANG\" ] && exec /bin/sleep 60; /bin/mkdir -p \"$5/.git\" ;;\n"
               "  rev-parse) read -r line; echo \"prompt=$GIT_TERMINAL_PROMPT stdin=${line:-empty}\" ;;\n"
               "esac\n",
               true);
  }
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path cache_ = dir_ / "cache";
  // Declared after `bin_` so the directory path exists when `PATH` is rebuilt. The previous `PATH`
  // returns when the fixture is destroyed.
  ScopedEnv path_{"PATH", testing::path_with_first(bin_)};
};

TEST_F(FakeGitTest, GitRunsWithoutPromptsOrInput) {
  // Even with prompting enabled in the environment, the runner starts git with
  // `GIT_TERMINAL_PROMPT=0` and with stdin that gives `read` no line.
  const ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  const auto info = prepare_compiler_source("auto", cache_, {}, "file:///unused.git");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->commit, "prompt=0 stdin=empty");
}

TEST_F(FakeGitTest, AHangingCloneEndsAtTheTimeLimit) {
  const ScopedEnv hang("HANG", "1");
  const std::string message =
      error_text([&] { prepare_compiler_source("auto", cache_, make_git_runner(Seconds(1)), "file:///unused.git"); });
  EXPECT_EQ(message, "Failed to run git clone --depth 1 file:///unused.git " +
                         (cache_ / "compiler-sources/AscendNPU-IR").string() + ": did not finish within 1 seconds");
  EXPECT_EQ(entries(cache_ / "compiler-sources"), std::vector<std::string>{});
}

TEST(CompilerSourcePathTest, CacheBaseComesFromTheEnvironmentOrHome) {
  const ScopedEnv home("HOME", "/home/tester");
  {
    // A leading `~` expands through `HOME`. An empty value falls back to `~/.opforge`. An explicit
    // base argument is used as given.
    const ScopedEnv base(kCompilerSourceCacheVariable, "~/cache");
    EXPECT_EQ(default_compiler_source_path(), fs::path("/home/tester/cache/compiler-sources/AscendNPU-IR"));
  }
  {
    const ScopedEnv base(kCompilerSourceCacheVariable, "");
    EXPECT_EQ(default_compiler_source_path(), fs::path("/home/tester/.opforge/compiler-sources/AscendNPU-IR"));
  }
  EXPECT_EQ(default_compiler_source_path(fs::path("/given")), fs::path("/given/compiler-sources/AscendNPU-IR"));
  EXPECT_TRUE(default_compiler_source_repository().ends_with("/Ascend/AscendNPU-IR.git"));
}

}  // namespace
}  // namespace opforge
