/*
 * Tests the opforge header metadata of Python harness files. parse_test_metadata reads key=value
 * pairs from the leading comment block, resolve_test_mode_from_metadata insists on a test-mode
 * entry there, and two helpers give the archived result path and the default bench mode.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/eval/execution.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(HarnessMetadata, OnlyTheLeadingCommentBlockCounts) {
  TempDir dir;
  write_file(dir / "h.py",
             "#!/usr/bin/env python3\n"
             "\n"
             "# opforge: test-mode=differential  Bench-Mode=perf-counter,msprof\n"
             "# an ordinary comment\n"
             "#opforge:case=a\n"
             "import sys\n"
             "# opforge: test-mode=standalone\n");
  // Keys come back lower-cased, the space after the colon is optional and one line may hold
  // several pairs. The comment after import sys is ignored because the leading block has ended.
  const auto metadata = parse_test_metadata(dir / "h.py");
  const std::map<std::string, std::string> expected{
      {"bench-mode", "perf-counter,msprof"}, {"case", "a"}, {"test-mode", "differential"}};
  EXPECT_EQ(metadata, expected);
  EXPECT_EQ(resolve_test_mode_from_metadata(dir / "h.py"), TestMode::differential);
}

TEST(HarnessMetadata, TestModeMustBeKnown) {
  TempDir dir;
  // No header, another key only, an unknown value, and an entry after code all yield the same
  // missing-entry message.
  for (const char* header : {"", "# opforge: bench-mode=perf-counter\n", "# opforge: test-mode=fuzz\n",
                             "x = 1\n# opforge: test-mode=standalone\n"}) {
    const fs::path path = dir / "t.py";
    write_file(path, std::string(header) + "print('hi')\n");
    try {
      resolve_test_mode_from_metadata(path);
      FAIL() << "accepted: " << header;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Test metadata is missing required 'test-mode' entry: " + path.string());
    }
  }
  EXPECT_THROW(parse_test_metadata(dir / "absent.py"), FileNotFoundError);
}

TEST(HarnessMetadata, ArchivedResultSitsBesideTheOperator) {
  // Only the final extension is replaced by _result.pt, so the inner dot and the space in the stem
  // stay.
  EXPECT_EQ(archived_result_path("/w/ops/my op.v2.py"), fs::path("/w/ops/my op.v2_result.pt"));
  EXPECT_EQ(resolve_bench_mode_default(), "torch-npu-profiler");
}

}  // namespace
}  // namespace opforge
