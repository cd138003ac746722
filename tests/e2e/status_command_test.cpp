#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;

const std::string kBaselinePerf = perf_text({{"a", "10", "12"}, {"b", "20", "24"}});
const std::string kFasterPerf = perf_text({{"a", "5", "12"}, {"b", "10", "24"}});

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
  OptimizeWorkspace(root / "add", "add").with_baseline(kBaselinePerf).with_round(1, perf_text({{"a", "5", "6"}}));

  const auto text = run_opforge({"status", "-i", root.path().string()});
  EXPECT_EQ(text.exit_code, 0) << text.err;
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
  const auto result = run_opforge({"status", "-i", "relu"}, {.cwd = root.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("[OK] relu\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("Summary: 1 ok, 0 warning, 0 no-session\n"));
}

TEST(StatusCommand, NoSessionOnlyRootStillSucceeds) {
  TempDir root;
  OptimizeWorkspace(root / "gelu", "gelu").with_operator();
  const auto result = run_opforge({"status", "-i", root.path().string(), "--format", "markdown"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "| 名称 | Geomean speedup | Verified | Verified Geomean speedup | Notes |\n"
            "| --- | --- | --- | --- | --- |\n");
}

}  // namespace
}  // namespace opforge
