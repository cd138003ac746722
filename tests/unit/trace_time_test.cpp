#include <gtest/gtest.h>

#include "opforge/trace/trace_time.hpp"

namespace opforge {
namespace {

TEST(TraceTime, TimestampDifference) {
  struct Case {
    const char* start;
    const char* end;
    std::int64_t ms;
  };
  const Case cases[] = {
      {"2026-03-14T09:15:02Z", "2026-03-14T09:15:03.250Z", 1250},
      {"2026-03-14T09:15:02.0005Z", "2026-03-14T09:15:02.0019Z", 1},  // whole milliseconds, cut
      {"2026-03-14T23:59:59Z", "2026-03-15T00:00:01+00:00", 2000},
      {"2026-03-14T17:00:00+08:00", "2026-03-14T09:00:01Z", 1000},  // offsets compare in UTC
      {"2024-02-28T12:00:00", "2024-03-01 12:00:00", 2 * 86400 * 1000},  // leap day, both naive
      {"2026-03-14T09:15:03Z", "2026-03-14T09:15:02Z", 0},              // never negative
      {"2026-03-14T09:15:02", "2026-03-14T09:15:03Z", 0},               // naive against aware
      {"yesterday", "2026-03-14T09:15:03Z", 0},
      {"2026-02-30T00:00:00Z", "2026-03-14T09:15:03Z", 0},
      {"2026-03-14T09:15:02Z", "2026-03-14T25:00:00Z", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_difference_ms(c.start, c.end), c.ms) << c.start << " -> " << c.end;
  }
}

}  // namespace
}  // namespace opforge
