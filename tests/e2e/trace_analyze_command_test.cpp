#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::run_opforge;
using testing::TempDir;
using testing::write_file;

TEST(TraceAnalyzeCommand, MissingTraceIsAUsageError) {
  TempDir dir;
  const auto result = run_opforge({"trace-analyze", "-t", (dir / "none.jsonl").string()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("opforge: error: Trace file does not exist: " + (dir / "none.jsonl").string()),
            std::string::npos)
      << result.err;
  const auto directory = run_opforge({"trace-analyze", "--trace", dir.path().string()});
  EXPECT_EQ(directory.exit_code, 2);
}

TEST(TraceAnalyzeCommand, EmptyTraceWritesTheSummaryTwiceAlike) {
  TempDir dir;
  const fs::path trace = dir / "opforge-logs" / "run" / "tool-traces.jsonl";
  write_file(trace, "");
  const fs::path summary = dir / "opforge-logs" / "run" / "summary.json";
  const auto first = run_opforge({"trace-analyze", "-t", "opforge-logs/run/tool-traces.jsonl"}, {.cwd = dir.path()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote " + summary.string() + "\n");
  const std::string text = read_file(summary);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["tool_trace_capability"], "disabled");
  EXPECT_EQ(parsed["evidence_gaps"].size(), 3U);
  EXPECT_NE(text.find("agent lifecycle not traced"), std::string::npos);  // written as is, not escaped

  const auto second = run_opforge({"trace-analyze", "-t", trace.string()});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_file(summary), text);
}

TEST(TraceAnalyzeCommand, MalformedTraceWarnsAndWritesNothing) {
  TempDir dir;
  const fs::path trace = dir / "trace-worker.jsonl";
  write_file(trace, "{\"type\":\"command\"}\n{oops\n");
  const auto result = run_opforge({"trace-analyze", "-t", trace.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("trace-analyze: Failed to parse trace at " + trace.string() +
                                     ": invalid JSON on line 2: "))
      << result.out;
  EXPECT_FALSE(fs::exists(dir / "trace-worker.summary.json"));
}

}  // namespace
}  // namespace opforge
