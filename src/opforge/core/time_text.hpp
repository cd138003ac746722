#pragma once
#include <chrono>
#include <string>

namespace opforge {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-03-14T09:15:02Z": UTC, whole seconds.
std::string iso_timestamp(SystemTime time);
std::string utc_timestamp();

// "20260314-091502-000123", preceded by "<prefix>-" when a prefix is given.
std::string format_run_id(SystemTime time, const std::string& prefix);

}  // namespace opforge
