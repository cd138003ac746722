#pragma once
// Reading the ISO-8601 times that agents put in their events, to measure a
// tool's duration from its start and end events.
#include <cstdint>
#include <optional>
#include <string_view>

namespace opforge {

struct IsoTime {
  std::int64_t microseconds = 0;  // since the epoch; UTC when `has_offset`
  bool has_offset = false;        // "Z" or "+hh:mm" given
};

// "2026-03-14T09:15:02Z", "2026-03-14 09:15:02.123+08:00", "2026-03-14", ...
std::optional<IsoTime> parse_iso_time(std::string_view text);

// end - start in whole milliseconds, never below 0; 0 when either text is
// unreadable or one has a UTC offset and the other has none.
std::int64_t timestamp_difference_ms(std::string_view start, std::string_view end);

}  // namespace opforge
