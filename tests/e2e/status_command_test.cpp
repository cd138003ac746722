/*
 * End-to-end tests of the status command, run through the opforge binary on workspaces built by
 * OptimizeWorkspace. They cover input-path errors, which exit with 2, and a root without
 * workspaces, which exits with 1. Other tests check the exact text and markdown summaries for a
 * batch root, and the rule that a workspace given directly is reported alone. Edge cases include
 * non-regular files, symlinked directories, names that are not UTF-8, and round numbers too large
 * for 64-bit integers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;

const std::string kBaselinePerf = perf_text({{"a", "10", "12"}, {"b", "20", "24"}});
// Halves both baseline latencies, which gives +50.0% average improvement and a 2.00x geomean.
const std::string kFasterPerf = perf_text({{"a", "5", "12"}, {"b", "10", "24"}});

// A missing path and a plain file are both rejected as usage errors with status 2.
TEST(StatusCommand, BadInputGoesThroughTheParser) {
  TempDir dir;
  const auto missing = run_opforge({"status", "-i", (dir / "nope").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("opforge: error: Input path does not exist: " + (dir / "nope").string()),
            std::string::npos)
      << missing.err;
  write_file(dir / "file.txt", "");
  const auto file = run_opforge({"status", "-i", (dir / "file.txt").string()});
  EXPECT_EQ(file.exit_code, 2);
  EXPECT_NE(file.err.find("Input path is not a directory: " + (dir / "file.txt").string()), std::string::npos);
}

// A directory holding only a file has no workspaces, so the run exits with 1, prints only the
// stderr line, and leaves stdout empty.
TEST(StatusCommand, RootWithoutWorkspacesFails) {
  TempDir dir;
  write_file(dir / "readme.txt", "");
  const auto result = run_opforge({"status", "-i", dir.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "No operator workspaces found under " + dir.path().string() + "\n");
  EXPECT_EQ(result.out, "");
}

TEST(StatusCommand, BatchRootReportsEveryWorkspace) {
  TempDir root;
  OptimizeWorkspace(root / "relu", "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  OptimizeWorkspace(root / "gelu", "gelu").with_baseline(kBaselinePerf);  // baseline only: no session
  // Add's round lists only id a while its baseline has a and b, so its figures cannot be compared.
  OptimizeWorkspace(root / "add", "add").with_baseline(kBaselinePerf).with_round(1, perf_text({{"a", "5", "6"}}));

  const auto text = run_opforge({"status", "-i", root.path().string()});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // As this expectation shows, entries appear no-session first, then warnings, then ok, rather
  // than in name order.
  EXPECT_EQ(text.out,
            "[NO-SESSION] gelu\n"
            "[WARN] add\n"
            "  Avg improvement: unknown\n"
            "  Geomean speedup: unknown\n"
            "  Best round: unknown\n"
            "  Warning: latency ids do not match for comparable perf data\n"
            "  Warning: missing comparable round perf data\n"
            "[OK] relu\n"
            "  Avg improvement: +50.0%\n"
            "  Geomean speedup: 2.00x\n"
            "  Best round: round-1\n"
            "Summary: 1 ok, 1 warning, 1 no-session\n");

  // The markdown table leaves out the no-session workspace and puts "warn" in the Notes column for
  // the uncomparable one.
  const auto markdown = run_opforge({"status", "-i", root.path().string(), "--format", "markdown", "--verbose"});
  EXPECT_EQ(markdown.exit_code, 0);
  EXPECT_EQ(markdown.out,
            "| 名称 | Geomean speedup | Verified | Verified Geomean speedup | Notes |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| add | - | - |  | warn |\n"
            "| relu | 2.00x | - |  | - |\n");
}

TEST(StatusCommand, WorkspaceWithArtifactsIsReportedAlone) {
  TempDir root;
  OptimizeWorkspace workspace(root / "relu", "relu");
  workspace.with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  // A subdirectory that would be a workspace of its own is not scanned.
  OptimizeWorkspace(root / "relu" / "nested", "nested").with_baseline(kBaselinePerf).with_round(1, kBaselinePerf);
  // A relative -i resolved against cwd; a directory that itself has optimize artifacts is reported
  // alone, without scanning its subdirectories.
  const auto result = run_opforge({"status", "-i", "relu"}, {.cwd = root.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("[OK] relu\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("Summary: 1 ok, 0 warning, 0 no-session\n"));
}

// Workspaces without a session still make a successful run; the markdown output is then just the
// table header.
TEST(StatusCommand, NoSessionOnlyRootStillSucceeds) {
  TempDir root;
  OptimizeWorkspace(root / "gelu", "gelu").with_operator();
  const auto result = run_opforge({"status", "-i", root.path().string(), "--format", "markdown"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "| 名称 | Geomean speedup | Verified | Verified Geomean speedup | Notes |\n"
            "| --- | --- | --- | --- | --- |\n");
}

// A FIFO or a directory named opt-note.md yields a per-workspace warning without changing the OK
// verdict.
TEST(StatusCommand, NonRegularFilesAreWorkspaceWarnings) {
  TempDir root;
  OptimizeWorkspace(root / "a-fifo-note", "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  ASSERT_EQ(::mkfifo((root / "a-fifo-note" / "opt-note.md").c_str(), 0600), 0);
  OptimizeWorkspace(root / "b-dir-note", "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  fs::create_directories(root / "b-dir-note" / "opt-note.md");
  OptimizeWorkspace fifo_state(root / "c-fifo-state", "relu");
  fifo_state.with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  // The round's state file is replaced by a FIFO; the workspace must still report OK.
  fs::remove(fifo_state.round_dir(1) / "round-state.json");
  ASSERT_EQ(::mkfifo((fifo_state.round_dir(1) / "round-state.json").c_str(), 0600), 0);

  // The 60 s timeout makes a read that blocks on a FIFO fail the test instead of hanging it.
  const auto result = run_opforge({"status", "-i", root.path().string()}, {.timeout_seconds = 60});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const char* workspace : {"a-fifo-note", "b-dir-note"}) {
    const std::string warning = "  Warning: cannot read opt-note.md: Not a regular file: " +
                                (root / workspace / "opt-note.md").string() + "\n";
    EXPECT_NE(result.out.find("[OK] " + std::string(workspace) + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(warning), std::string::npos) << result.out;
  }
  EXPECT_NE(result.out.find("[OK] c-fifo-state\n"), std::string::npos) << result.out;
}

// Symlinks to a sibling directory and to the parent are skipped, so only the real relu workspace
// is listed.
TEST(StatusCommand, LinkedSubdirectoriesAreNotWorkspaces) {
  TempDir dir;
  const fs::path root = dir / "batch";
  OptimizeWorkspace(root / "relu", "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  OptimizeWorkspace(dir / "elsewhere", "gelu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  fs::create_directory_symlink("../elsewhere", root / "link");
  fs::create_directory_symlink("..", root / "up");
  const auto result = run_opforge({"status", "-i", root.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "[OK] relu\n"
            "  Avg improvement: +50.0%\n"
            "  Geomean speedup: 2.00x\n"
            "  Best round: round-1\n"
            "Summary: 1 ok, 0 warning, 0 no-session\n");
}

// A name with invalid UTF-8 bytes is printed back byte for byte, with no Python traceback on
// stderr.
TEST(StatusCommand, WorkspaceNamesThatAreNotUtf8) {
  TempDir root;
  const std::string odd = "ws-\xff\xfe";
  OptimizeWorkspace(root / odd, "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  OptimizeWorkspace(root / "zz", "relu").with_baseline(kBaselinePerf).with_round(1, kFasterPerf);
  const auto result = run_opforge({"status", "-i", root.path().string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("[OK] " + odd + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Summary: 2 ok, 0 warning, 0 no-session\n"), std::string::npos) << result.out;
}

TEST(StatusCommand, RoundNumbersBeyondSixtyFourBitsStillCount) {
  // a: the huge round is the fastest; b: it ties with round 3 and, coming
  // after it, does not win the tie.
  const std::string huge = "123456789012345678901234567890";
  // Cuts latencies to a fifth: 10 to 2 and 20 to 4, which gives +80.0% and 5.00x.
  const std::string fastest = perf_text({{"a", "2", "12"}, {"b", "4", "24"}});
  TempDir root;
  OptimizeWorkspace a(root / "a", "relu");
  a.with_baseline(kBaselinePerf).with_round(1, kFasterPerf).with_round(2, fastest);
  // The round directory is renamed to a number too large for 64 bits; it must still be read as a
  // round.
  fs::rename(a.round_dir(2), root / "a" / ("opt-round-" + huge));
  OptimizeWorkspace b(root / "b", "relu");
  // Round 3 is created first, and round 2 becomes the huge round, so the two fastest rounds tie.
  b.with_baseline(kBaselinePerf).with_round(3, fastest).with_round(2, fastest);
  fs::rename(b.round_dir(2), root / "b" / ("opt-round-" + huge));

  const auto result = run_opforge({"status", "-i", root.path().string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[OK] a\n  Avg improvement: +80.0%\n  Geomean speedup: 5.00x\n  Best round: round-" +
                            huge + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[OK] b\n  Avg improvement: +80.0%\n  Geomean speedup: 5.00x\n  Best round: round-3\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace opforge
