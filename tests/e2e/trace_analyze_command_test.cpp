/*
 * Drives the trace-analyze command through the built binary and checks its exit codes, its
 * messages and the summary.json it writes beside the trace. Usage errors exit 2: a missing trace,
 * a directory, or a trace named like its summary. Parse and write failures exit 1 and report on
 * standard output, and success prints "Wrote <path>". The tests also pin that the summary comes
 * out byte-identical on a rerun, that a failed write leaves no temporary file, and that the
 * summary stays valid UTF-8 when the run directory's name is not.
 */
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

// Both a path that does not exist and a path that is a directory are usage errors with exit code
// 2.
TEST(TraceAnalyzeCommand, MissingTraceIsAUsageError) {
  TempDir dir;
  const auto result = run_opforge({"trace-analyze", "-t", (dir / "none.jsonl").string()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("opforge: error: Trace file does not exist: " + (dir / "none.jsonl").string()),
            std::string::npos)
      << result.err;
  // Only the exit code is checked for the directory case, not its message.
  const auto directory = run_opforge({"trace-analyze", "--trace", dir.path().string()});
  EXPECT_EQ(directory.exit_code, 2);
}

TEST(TraceAnalyzeCommand, EmptyTraceWritesTheSummaryTwiceAlike) {
  TempDir dir;
  const fs::path trace = dir / "opforge-logs" / "run" / "tool-traces.jsonl";
  write_file(trace, "");
  const fs::path summary = dir / "opforge-logs" / "run" / "summary.json";
  // The trace is given relative to cwd, yet the printed path is the absolute one under dir, so the
  // command resolves the trace before deriving where the summary goes.
  const auto first = run_opforge({"trace-analyze", "-t", "opforge-logs/run/tool-traces.jsonl"}, {.cwd = dir.path()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote " + summary.string() + "\n");
  const std::string text = read_file(summary);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["tool_trace_capability"], "disabled");
  // An empty trace still yields a full summary, one that reports tracing as disabled and lists
  // three evidence gaps.
  EXPECT_EQ(parsed["evidence_gaps"].size(), 3U);
  EXPECT_NE(text.find("agent lifecycle not traced"), std::string::npos);  // written as is, not escaped

  // The second run spells the trace as an absolute path from the test's own working directory and
  // must rewrite exactly the same bytes. Nothing in the summary may therefore vary between runs or
  // with how the trace path was given.
  const auto second = run_opforge({"trace-analyze", "-t", trace.string()});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_file(summary), text);
}

TEST(TraceAnalyzeCommand, MalformedTraceWarnsAndWritesNothing) {
  TempDir dir;
  const fs::path trace = dir / "trace-worker.jsonl";
  write_file(trace, "{\"type\":\"command\"}\n{oops\n");
  const auto result = run_opforge({"trace-analyze", "-t", trace.string()});
  // The failure exits 1 and is reported on standard output, not standard error.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("trace-analyze: Failed to parse trace at " + trace.string() +
                                     ": invalid JSON on line 2: "))
      << result.out;
  // No summary appears under the name formed from the trace's stem.
  EXPECT_FALSE(fs::exists(dir / "trace-worker.summary.json"));
}

TEST(TraceAnalyzeCommand, TraceNamedLikeItsSummaryIsRefused) {
  TempDir dir;
  // A trace literally named summary.json would be overwritten by its own summary, so it is refused
  // as a usage error, and the check below confirms its contents are untouched.
  const fs::path trace = dir / "summary.json";
  const std::string text = "{\"type\":\"command\"}\n";
  write_file(trace, text);
  const auto result = run_opforge({"trace-analyze", "-t", trace.string()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("opforge: error: Trace file must not be the summary file: " + trace.string()),
            std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(trace), text);
}

TEST(TraceAnalyzeCommand, FailedSummaryWriteSaysWhy) {
  TempDir dir;
  write_file(dir / "tool-traces.jsonl", "");
  // Writing a file inside it makes summary.json a non-empty directory, so the final rename onto
  // that name fails.
  write_file(dir / "summary.json" / "inside.txt", "");  // a directory cannot be renamed over
  const auto result = run_opforge({"trace-analyze", "-t", (dir / "tool-traces.jsonl").string()});
  EXPECT_EQ(result.exit_code, 1);
  // The message nests two levels: the outer one names the run directory, the inner one names the
  // target file and the system's reason.
  EXPECT_EQ(result.out, "trace-analyze: Failed to write trace analysis summary under " + dir.path().string() +
                            ": Failed to write " + (dir / "summary.json").string() + ": Is a directory\n");
  // Only tool-traces.jsonl and the summary.json directory remain, so the temporary file used for
  // the write is removed when the rename fails.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
}

TEST(TraceAnalyzeCommand, SummaryIsUtf8UnderANameThatIsNot) {
  TempDir dir;
  // The directory name holds two bytes that are not valid UTF-8.
  const fs::path run = dir / "run-\xff\xfe";
  write_file(run / "tool-traces.jsonl", "");
  const auto result = run_opforge({"trace-analyze", "-t", (run / "tool-traces.jsonl").string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto parsed = nlohmann::json::parse(read_file(run / "summary.json"));  // throws on invalid UTF-8
  // The stored trace path has each of the two invalid bytes replaced by the three-byte sequence
  // spelled in the expected name.
  EXPECT_EQ(parsed["paths"]["trace"], (dir / "run-\xef\xbf\xbd\xef\xbf\xbd" / "tool-traces.jsonl").string());
}

}  // namespace
}  // namespace opforge
