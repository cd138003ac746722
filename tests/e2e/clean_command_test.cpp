#include <gtest/gtest.h>

#include <set>

#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;

std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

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
  EXPECT_EQ(entries(ws), (std::set<std::string>{"opt_relu.py", "optimize-batch-status.json", "relu.py"}));
  EXPECT_EQ(read_file(outside / "data" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(ws / "relu.py"), "op");
  EXPECT_NE(result.err.find("[files] removed " + (ws / "opt-round-1").string()), std::string::npos) << result.err;
}

}  // namespace
}  // namespace opforge
