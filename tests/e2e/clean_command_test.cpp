/*
 * End-to-end tests of the clean command, run through the opforge binary on temporary trees. They
 * check usage errors and exit codes, which files a batch root or a single workspace loses and
 * keeps, and that symbolic links leading out of the tree are never entered. They also check how
 * the command behaves when signalled midway and when two cleans run at once. entries lists a
 * directory's names for whole-set comparisons, and make_batch builds the large trees that the
 * signal and concurrency tests need.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "opforge/process/child_process.hpp"

#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;

// Lists names only, without recursing; a std::set makes the comparison independent of iteration
// order.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A missing path and a regular file are both usage errors with exit 2. A real directory with no
// workspaces exits 1 with exactly one line on stderr.
TEST(CleanCommand, BadInputAndEmptyRoot) {
  TempDir dir;
  const auto missing = run_opforge({"clean", "-i", (dir / "nope").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("opforge: error: Input path does not exist: " + (dir / "nope").string()),
            std::string::npos)
      << missing.err;
  write_file(dir / "file.txt", "");
  EXPECT_EQ(run_opforge({"clean", "-i", (dir / "file.txt").string()}).exit_code, 2);

  TempDir empty;
  const auto result = run_opforge({"clean", "-i", empty.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "No operator workspaces found under " + empty.path().string() + "\n");
}

TEST(CleanCommand, BatchRootCleansEverySubdirectoryAndTheBatchFiles) {
  TempDir root;
  write_file(root / "relu" / "relu.py", "op");
  write_file(root / "relu" / "opt_relu.py", "x");
  write_file(root / "relu" / "opt-round-1" / "round-state.json", "{}");
  write_file(root / "docs" / "report.md", "x");
  write_file(root / "docs" / "guide.md", "x");
  write_file(root / ".cache" / "report.md", "x");
  for (const char* name : {"optimize-batch-status.json", "report-batch.md", "notes.md"}) write_file(root / name, "x");

  const auto result = run_opforge({"clean", "-i", root.path().string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(entries(root / "relu"), std::set<std::string>{"relu.py"});
  EXPECT_EQ(entries(root / "docs"), std::set<std::string>{"guide.md"});
  EXPECT_TRUE(fs::exists(root / ".cache" / "report.md"));
  EXPECT_EQ(entries(root.path()), (std::set<std::string>{".cache", "docs", "notes.md", "relu"}));
}

// When -i names a single workspace, batch files inside it are kept. With --deep, the symlinks
// opt-round-1 and link-out are removed as links while their targets outside the workspace survive.
TEST(CleanCommand, WorkspaceInputLeavesBatchFilesAndOutsideTargetsAlone) {
  TempDir dir;
  const fs::path ws = dir / "relu";
  const fs::path outside = dir / "elsewhere";
  write_file(ws / "relu.py", "op");
  write_file(ws / "optimize-batch-status.json", "{}");
  write_file(outside / "data" / "keep.txt", "keep");
  fs::create_directory_symlink(outside / "data", ws / "opt-round-1");
  fs::create_directories(ws / "opforge-logs");
  fs::create_directory_symlink(outside, ws / "opforge-logs" / "link-out");
  fs::create_symlink(ws / "relu.py", ws / "opt_relu.py");  // a glob match that is the operator

  const auto result = run_opforge({"clean", "-i", ws.string(), "--deep", "--verbose"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // opt_relu.py survives because it links to the operator file. relu.py keeps its content, so the
  // link was not followed into a delete.
  EXPECT_EQ(entries(ws), (std::set<std::string>{"opt_relu.py", "optimize-batch-status.json", "relu.py"}));
  EXPECT_EQ(read_file(outside / "data" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(ws / "relu.py"), "op");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");  // --verbose says nothing about the removed paths
}

// Two relative directory links, one to a sibling tree and one to the parent, must stay as plain
// entries. Entering them would delete the sibling's report.md or reach files above the batch root.
TEST(CleanCommand, LinkedSubdirectoriesOfTheBatchRootAreNotEntered) {
  TempDir dir;
  const fs::path root = dir / "batch";
  write_file(root / "relu" / "relu.py", "op");
  write_file(root / "relu" / "report.md", "x");
  write_file(dir / "elsewhere" / "gelu.py", "op");
  write_file(dir / "elsewhere" / "report.md", "keep");
  write_file(dir / "learned_lessons.md", "keep");
  fs::create_directory_symlink("../elsewhere", root / "link");
  fs::create_directory_symlink("..", root / "up");

  const auto result = run_opforge({"clean", "-i", root.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(entries(root / "relu"), std::set<std::string>{"relu.py"});
  EXPECT_EQ(read_file(dir / "elsewhere" / "report.md"), "keep");
  EXPECT_EQ(read_file(dir / "learned_lessons.md"), "keep");
  EXPECT_EQ(entries(root), (std::set<std::string>{"link", "relu", "up"}));
}

// Workspaces ws000.. each with a baseline/ tree of `files` files.
fs::path make_batch(const fs::path& root, int workspaces, int files) {
  // Names are zero-padded to three digits (ws000 to ws199 for 200). The signal test expects ws000
  // to be cleaned first and the last workspace to be untouched.
  for (int w = 0; w < workspaces; ++w) {
    const fs::path ws = root / fmt::format("ws{:03}", w);
    write_file(ws / "op.py", "op");
    fs::create_directories(ws / "baseline");
    for (int f = 0; f < files; ++f) write_file(ws / "baseline" / fmt::format("{}.txt", f), "x");
  }
  return root;
}

// 200 workspaces of 100 files each make the clean long enough that a signal sent after the first
// workspace still finds work left.
TEST(CleanCommand, SignalStopsItMidwayKeepingWhatIsDone) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    constexpr int kWorkspaces = 200;
    make_batch(dir.path(), kWorkspaces, 100);
    SpawnOptions spawn;
    spawn.argv = {testing::opforge_binary().string(), "clean", "-i", dir.path().string()};
    spawn.stdout_mode = StreamMode::null;
    spawn.stderr_mode = StreamMode::null;
    ChildProcess clean = spawn_process(spawn);
    // Signalled once the first workspace is done: the clean is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 200 microseconds until ws000/baseline disappears or 30 seconds pass. The signal
    // is sent either way, so a slow start shows up as a failed expectation rather than a hang.
    while (fs::exists(dir / "ws000" / "baseline") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(clean.pid(), signal_number);
    const std::optional<ChildOutcome> outcome = clean.wait_for(Seconds(20));
    ASSERT_TRUE(outcome.has_value());
    // The exit status is 128 plus the signal number, for example 130 for SIGINT and 143 for
    // SIGTERM.
    EXPECT_EQ(outcome_return_code(*outcome), 128 + signal_number);
    EXPECT_FALSE(fs::exists(dir / "ws000" / "baseline"));
    const fs::path last = dir / fmt::format("ws{:03}", kWorkspaces - 1) / "baseline";
    // The last workspace still holds all 100 files, so the command stopped before reaching it.
    // op.py surviving in every workspace shows that no operator file was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(last), fs::directory_iterator()), 100);
    for (int w = 0; w < kWorkspaces; ++w) EXPECT_TRUE(fs::exists(dir / fmt::format("ws{:03}", w) / "op.py"));
  }
}

// Two processes clean the same 40 workspaces and race on the same deletions. Both must exit 0, so
// a file already removed by the other process must not fail the run, and every workspace ends with
// only op.py.
TEST(CleanCommand, TwoCleansAtOnceBothSucceed) {
  TempDir dir;
  make_batch(dir.path(), 40, 200);
  SpawnOptions spawn;
  spawn.argv = {testing::opforge_binary().string(), "clean", "-i", dir.path().string()};
  spawn.stdout_mode = StreamMode::null;
  spawn.stderr_mode = StreamMode::null;
  ChildProcess first = spawn_process(spawn);
  ChildProcess second = spawn_process(spawn);
  for (ChildProcess* clean : {&first, &second}) {
    const std::optional<ChildOutcome> outcome = clean->wait_for(Seconds(60));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_return_code(*outcome), 0);
  }
  for (int w = 0; w < 40; ++w) {
    EXPECT_EQ(entries(dir / fmt::format("ws{:03}", w)), std::set<std::string>{"op.py"});
  }
}

}  // namespace
}  // namespace opforge
