/*
 * Tests workspace cleanup. clean_workspace removes generated artifacts from one workspace
 * directory while keeping the operator source, and it reports what it removed and which expected
 * names were absent. A plain clean removes fixed names and pattern groups such as round, profiling
 * and baseline directories. A deep clean also removes test, bench and differential harnesses,
 * limited to the operator's own when the operator is known. Links are unlinked, never followed,
 * and nothing that resolves to the operator is deleted. Further tests cover discovering workspaces
 * under a root and cleaning batch files at that root.
 */
#include <gtest/gtest.h>

#include <set>

#include "opforge/core/errors.hpp"
#include "opforge/results/clean.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

// The names left directly in a directory.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Creates each name under directory. A trailing slash makes a directory holding inner.txt, so
// removal has to cope with non-empty directories; any other name becomes a file containing x.
void touch_all(const fs::path& directory, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.ends_with("/")) {
      fs::create_directories(directory / name);
      write_file(directory / name / "inner.txt", "x");
    } else {
      write_file(directory / name, "x");
    }
  }
}

// Runs both modes on the same layout. A plain clean leaves every harness but still removes
// triton_kernel.py and both directories; a deep clean, with no known operator, removes harnesses
// for any name.
TEST(CleanWorkspace, UnknownOperatorKeepsSourcesAndDeepRemovesAllHarnesses) {
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "plain");
    TempDir dir;
    touch_all(dir.path(), {"kernel.py", "triton_kernel.py", "test_kernel.py", "bench_other.py",
                           "differential_test_x.py", "baseline/", "opt-round-1/"});
    const CleanupResult result = clean_workspace(dir.path(), deep);
    if (deep) {
      EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kernel.py"}));
    } else {
      EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kernel.py", "test_kernel.py", "bench_other.py",
                                                              "differential_test_x.py"}));
    }
    EXPECT_EQ(result.target, dir.path());
    // removed starts with baseline, and missing lists every looked-for name that was absent,
    // starting with opt-note.md.
    EXPECT_EQ(result.removed.front(), dir / "baseline");
    // The eight files and three directories that were not there.
    EXPECT_EQ(result.missing.size(), 11U);
    EXPECT_EQ(result.missing.front(), dir / "opt-note.md");
  }
}

TEST(CleanWorkspace, KnownOperatorLimitsDeepCleanToItsOwnHarnesses) {
  TempDir dir;
  // With relu.py as the operator, a deep clean removes only relu's harnesses, so test_other.py
  // stays; notes.md is not an artifact name and also stays.
  touch_all(dir.path(), {"relu.py", "test_relu.py", "differential_test_relu.py", "bench_relu.py", "test_other.py",
                         "opt_relu.py", "relu_result.pt", "relu_perf.txt", "PROF_000/", "opt-round-2/", "report.md",
                         ".opforge/", "opforge-logs/", "notes.md"});
  const CleanupResult result = clean_workspace(dir.path(), true);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"relu.py", "test_other.py", "notes.md"}));
  // Fixed names first, then the pattern groups in order, then harnesses.
  const std::vector<fs::path> expected = {dir / "report.md",         dir / ".opforge",
                                          dir / "opforge-logs",      dir / "relu_result.pt",
                                          dir / "relu_perf.txt",     dir / "opt-round-2",
                                          dir / "PROF_000",          dir / "opt_relu.py",
                                          dir / "test_relu.py",      dir / "differential_test_relu.py",
                                          dir / "bench_relu.py"};
  EXPECT_EQ(result.removed, expected);
}

// A lone triton_ file is taken as the operator, so it stays while its opt_ copy and its test are
// removed.
TEST(CleanWorkspace, SoleTritonFileIsTheOperatorAndStays) {
  TempDir dir;
  touch_all(dir.path(), {"triton_x.py", "opt_x.py", "test_triton_x.py"});
  clean_workspace(dir.path(), true);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"triton_x.py"}));
}

// Links at the top level and inside removed directories are unlinked, nothing under outside is
// touched, and a dangling link still counts as removed.
TEST(CleanWorkspace, LinksAreRemovedNeverFollowed) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  const fs::path outside = dir / "outside";
  touch_all(outside, {"keep.txt", "tree/"});
  write_file(ws / "relu.py", "operator");
  // A round directory that is a link to a directory elsewhere.
  fs::create_directory_symlink(outside / "tree", ws / "opt-round-1");
  // A link inside a removed directory.
  write_file(ws / "baseline" / "state.json", "{}");
  fs::create_symlink(outside / "keep.txt", ws / "baseline" / "keep-link.txt");
  fs::create_directory_symlink(outside, ws / "opforge-logs");
  // A dangling link still goes.
  fs::create_symlink(dir / "nowhere", ws / "report.md");

  const CleanupResult result = clean_workspace(ws, false);
  EXPECT_EQ(entries(ws), (std::set<std::string>{"relu.py"}));
  EXPECT_EQ(entries(outside), (std::set<std::string>{"keep.txt", "tree"}));
  EXPECT_TRUE(fs::exists(outside / "tree" / "inner.txt"));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "x");
  EXPECT_NE(std::find(result.removed.begin(), result.removed.end(), ws / "report.md"), result.removed.end());
}

// Both links resolve to relu.py, so neither is removed even though their names are targets.
// clean_workspace_targets still lists 14 candidates for a deep clean, which shows the operator
// check is applied at removal time.
TEST(CleanWorkspace, NothingThatResolvesToTheOperatorIsDeleted) {
  TempDir dir;
  write_file(dir / "relu.py", "operator");
  fs::create_symlink(dir / "relu.py", dir / "opt_relu.py");  // a glob match pointing at the operator
  fs::create_symlink("relu.py", dir / "report.md");          // a fixed name pointing at it
  EXPECT_EQ(clean_workspace_targets(dir.path(), true).size(), 11U + 3U);
  const CleanupResult result = clean_workspace(dir.path(), true);
  EXPECT_TRUE(result.removed.empty());
  EXPECT_EQ(testing::read_file(dir / "relu.py"), "operator");
  EXPECT_TRUE(fs::is_symlink(dir / "opt_relu.py"));
}

// relu.py is a link into baseline, so deleting baseline would delete the operator; baseline is
// kept, while other artifacts such as opt-note.md are still removed.
TEST(CleanWorkspace, OperatorLinkedIntoAnArtifactDirectoryKeepsThatDirectory) {
  TempDir dir;
  write_file(dir / "baseline" / "relu.py", "operator");
  fs::create_symlink(dir / "baseline" / "relu.py", dir / "relu.py");
  write_file(dir / "opt-note.md", "notes");
  clean_workspace(dir.path(), false);
  EXPECT_EQ(testing::read_file(dir / "relu.py"), "operator");
  EXPECT_FALSE(fs::exists(dir / "opt-note.md"));
}

// triton_link.py and opt_x.py resolve to the same file, so only one path is listed, and that path
// is the link.
TEST(CleanWorkspace, TargetsAreDeduplicatedByResolvedPath) {
  TempDir dir;
  touch_all(dir.path(), {"a.py", "b.py", "opt_x.py"});
  fs::create_symlink(dir / "opt_x.py", dir / "triton_link.py");
  const auto targets = clean_workspace_targets(dir.path(), false);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), dir / "opt_x.py"), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), dir / "triton_link.py"), 1);
}

// A failed removal raises RuntimeError whose message contains the failing path. A directory that
// is only readable and executable cannot have inner.txt deleted, which root would bypass, hence
// the skip. Permissions are restored at the end so TempDir can delete the tree.
TEST(CleanWorkspace, RemovalFailureNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  touch_all(dir.path(), {"k.py", "opt-round-1/"});
  fs::permissions(dir / "opt-round-1", fs::perms::owner_read | fs::perms::owner_exec);
  try {
    clean_workspace(dir.path(), false);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find((dir / "opt-round-1").string()), std::string::npos) << error.what();
  }
  fs::permissions(dir / "opt-round-1", fs::perms::owner_all);
}

// Each case string lists names separated by spaces. A directory counts as cleanable when it holds
// a single .py operator candidate or any known artifact; two .py files, an unrelated text file or
// a lone harness do not.
TEST(CleanDiscovery, CleanableDirectoryOrItsVisibleSubdirectories) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"op.py", true},       {"a.py b.py", false},   {"triton_a.py", true}, {"x_result.pt", true},
      {"PROF_1/", true},     {"opt-round-9/", true}, {"report.md", true},   {"opforge-logs/", true},
      {"notes.txt", false},  {"test_a.py", false},
  };
  for (const auto& [names, cleanable] : cases) {
    SCOPED_TRACE(names);
    TempDir dir;
    std::vector<std::string> list;
    // When no space is left, find returns npos, min clamps it to the size, and start moves past
    // the end, which ends the loop.
    for (std::size_t start = 0; start < names.size();) {
      const auto end = std::min(names.find(' ', start), names.size());
      list.push_back(names.substr(start, end - start));
      start = end + 1;
    }
    touch_all(dir.path(), list);
    EXPECT_EQ(is_cleanable_workspace(dir.path()), cleanable);
  }

  // A root that is not itself cleanable yields its visible subdirectories in name order, skipping
  // .git and plain files; once it holds report.md, the root itself is the only workspace returned.
  TempDir root;
  touch_all(root.path(), {"b/", "a/", ".git/", "file.txt"});
  EXPECT_EQ(discover_clean_workspaces(root.path()), (std::vector<fs::path>{root / "a", root / "b"}));
  write_file(root / "report.md", "x");
  EXPECT_EQ(discover_clean_workspaces(root.path()), std::vector<fs::path>{root.path()});
}

// Only batch-level names are looked for at the root, and removed and missing both follow the order
// in which those names are checked.
TEST(CleanBatchRoot, RemovesOnlyTheBatchFiles) {
  TempDir root;
  touch_all(root.path(), {"optimize-batch-status.json", "report-batch.md", "other.md"});
  const CleanupResult result = clean_batch_root_artifacts(root.path());
  EXPECT_EQ(result.removed, (std::vector<fs::path>{root / "optimize-batch-status.json", root / "report-batch.md"}));
  EXPECT_EQ(result.missing, (std::vector<fs::path>{root / "log_check_summary.md", root / "report-batch-state.json"}));
  EXPECT_EQ(entries(root.path()), std::set<std::string>{"other.md"});
}

}  // namespace
}  // namespace opforge
