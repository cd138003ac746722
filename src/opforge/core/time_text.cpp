/*
 * Formats UTC times as text: both timestamp forms and run ids start from the broken-down fields of
 * utc_fields, and utc_timestamp reuses a per-thread cached text until the clock reaches another
 * second.
 */
#include "opforge/core/time_text.hpp"

#include <ctime>
#include <fmt/format.h>

namespace opforge {
namespace {

std::tm utc_fields(SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

}  // namespace

std::string iso_timestamp(SystemTime time) {
  const std::tm t = utc_fields(time);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string utc_timestamp() {
  // The text changes once a second; trace events are stamped far more often.
  thread_local std::time_t second = -1;
  // thread_local lets each thread keep its own cache without a lock.
  thread_local std::string text;
  const SystemTime now = std::chrono::system_clock::now();
  const std::time_t this_second = std::chrono::system_clock::to_time_t(now);
  if (this_second != second) {
    second = this_second;
    text = iso_timestamp(now);
  }
  return text;
}

std::string format_run_id(SystemTime time, const std::string& prefix) {
  const std::tm t = utc_fields(time);
  const auto since_epoch = time.time_since_epoch();
  // Microseconds within the current second: a time 123 microseconds past a whole second ends the
  // id in -000123.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  std::string id = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:06}", t.tm_year + 1900,
                               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
  return prefix.empty() ? id : prefix + "-" + id;
}

}  // namespace opforge
