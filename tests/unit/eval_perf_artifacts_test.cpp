/*
 * Tests the perf file reader and the comparison. Each line gives an id, kernel_us and total_op_us,
 * and the metric source picks which column becomes the latency. Every parse failure is a
 * ValueError naming the file and, where one applies, the line. The required variants also demand
 * the given ids, and compare_perf_files writes its table and its errors to separate sinks and
 * returns 0 or 1.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/eval/perf_comparison.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

// Joins id=value pairs in the order the container yields them, with std::to_string's six decimals,
// so the expectations also pin that order.
std::string ids_and_values(const PerfLatencies& latencies) {
  std::string text;
  for (const auto& [id, value] : latencies) text += id + "=" + std::to_string(value) + " ";
  return text;
}

// What parsing a file raises, or "<ok>".
std::string parse_failure(const fs::path& path, const std::string& metric_source) {
  try {
    parse_perf_file_for_metric_source(path, metric_source);
  } catch (const ValueError& error) {
    return error.what();
  }
  return "<ok>";
}

TEST(PerfArtifacts, ViewsFollowTheMetricSource) {
  TempDir dir;
  write_file(dir / "both.txt",
             "# comment\n\nid\tkernel_us\ttotal_op_us\nb\t2.5\t4\na 1e1 20.0\n");
  write_file(dir / "partial.txt", "a\t-\t20\nb\t3\t5\n");
  // File order is kept; auto takes the kernel column when every id has one.
  EXPECT_EQ(ids_and_values(parse_perf_file(dir / "both.txt")), "b=2.500000 a=10.000000 ");
  EXPECT_EQ(ids_and_values(parse_perf_file_for_metric_source(dir / "both.txt", "total-op")),
            "b=4.000000 a=20.000000 ");
  // Id a has no kernel value, so auto falls back to the total column for every id: b becomes 5,
  // not 3.
  EXPECT_EQ(ids_and_values(parse_perf_file(dir / "partial.txt")), "a=20.000000 b=5.000000 ");
  EXPECT_EQ(parse_failure(dir / "partial.txt", "kernel"),
            "Malformed perf file " + (dir / "partial.txt").string() +
                ", line 1: no kernel value for id 'a'");
}

TEST(PerfArtifacts, MalformedFilesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* metric_source;
    const char* expected;  // after "Malformed perf file <path>"
  };
  // A duplicate id names both lines, and ERROR is reported as a failed measurement rather than a
  // bad number. Negative and nan totals count as non-positive, and files with no entries get a
  // message without a line number.
  const Case cases[] = {
      {"a 1 2\nb 3\n", "auto", ", line 2: expected 3 fields (id kernel_us total_op_us), found 2"},
      {"a 1 2\nb 1 2 3\n", "auto", ", line 2: expected 3 fields (id kernel_us total_op_us), found 4"},
      {"a 1 2\n# x\na 3 4\n", "auto", ", line 3: duplicate id 'a' (first on line 1)"},
      {"a ERROR 2\n", "kernel", ", line 1: kernel_us is ERROR (the measurement failed)"},
      {"a 1 fast\n", "total-op", ", line 1: total_op_us is not a positive number"},
      {"a 1 -3\n", "total-op", ", line 1: total_op_us is not a positive number"},
      {"a 1 nan\n", "total-op", ", line 1: total_op_us is not a positive number"},
      {"a - -\n", "auto", ", line 1: no latency in either view"},
      {"# only comments\n\n", "auto", ": no latency entries"},
      {"id kernel_us total_op_us\n", "auto", ": no latency entries"},
      {"", "auto", ": no latency entries"},
      {"a \xff\xfe 2\n", "auto", ": not UTF-8 text"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / "perf.txt";
    write_file(path, c.text);
    EXPECT_EQ(parse_failure(path, c.metric_source), "Malformed perf file " + path.string() + c.expected)
        << c.text;
  }
  EXPECT_THROW(parse_perf_file(dir / "absent.txt"), FileNotFoundError);
}

TEST(PerfArtifacts, RequiredIdsMustAllBePresent) {
  TempDir dir;
  write_file(dir / "perf.txt", "a 1 2\nb 3 4\n");
  // Ids beyond the required ones are kept: requiring only b still returns a.
  EXPECT_EQ(ids_and_values(parse_required_perf_file(dir / "perf.txt", {"b"})),
            "a=1.000000 b=3.000000 ");
  try {
    // Only the absent ids are listed, joined by commas in request order.
    parse_required_perf_file_for_metric_source(dir / "perf.txt", {"a", "c", "d"}, "total-op");
    FAIL() << "missing ids accepted";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Perf file " + (dir / "perf.txt").string() + " is missing latency ids: c, d");
  }
}

TEST(PerfArtifacts, ComparisonReportGoesToTheGivenSinks) {
  TempDir dir;
  write_file(dir / "base.txt", "id kernel_us total_op_us\nx 10 20\ny 40 80\n");
  write_file(dir / "cand.txt", "x 5 10\ny 10 40\n");
  StringSink out;
  StringSink err;
  // Both files give every id a kernel value, so auto picks kernel; x goes from 10 to 5 and y from
  // 40 to 10.
  EXPECT_EQ(compare_perf_files(dir / "base.txt", dir / "cand.txt", false, "auto", out, err), 0);
  // Speedups 2 and 4: geometric mean 2.828; improvements 50% and 75%.
  EXPECT_NE(out.text().find("Metric source: kernel, chosen by auto"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("x        10.000         5.000   2.000x       50.00%"), std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("Geomean speedup (kernel): 2.828x; mean improvement 62.50% over 2 ids"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(err.text(), "");

  StringSink out2;
  StringSink err2;
  write_file(dir / "other.txt", "x 5 10\nz 10 40\n");
  // Different id sets make it return 1, with nothing on out and one compare-perf line on err
  // naming what each side lacks.
  EXPECT_EQ(compare_perf_files(dir / "base.txt", dir / "other.txt", false, "auto", out2, err2), 1);
  EXPECT_EQ(out2.text(), "");
  EXPECT_EQ(err2.text(),
            "compare-perf: Perf files do not list the same latency ids (missing from the candidate: "
            "y; only in the candidate: z)\n");
}

}  // namespace
}  // namespace opforge
