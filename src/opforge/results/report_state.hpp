#pragma once
// The machine-readable state of a batch root for reports
// (`report-batch-state.json`): per workspace the optimize process and health,
// verification, the log-check verdict and the patterns used, plus counters.
// The collector only reads; whatever is unreadable or malformed degrades to
// "skipped", "no-session", null or empty values.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "opforge/core/json_text.hpp"
#include "opforge/core/time_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kReportBatchStateFile = "report-batch-state.json";

// `now` is the collection time (the clock's when absent).
Json collect_report_batch_state(const fs::path& root, std::optional<SystemTime> now = std::nullopt);

// Collects and writes the state (default: <root>/report-batch-state.json);
// returns the path written.
fs::path write_report_batch_state(const fs::path& root, const std::optional<fs::path>& output = std::nullopt);

// "2026-12-14T14:01:44.123456+00:00"
std::string iso_timestamp_microseconds(SystemTime time);

// A round number from agent-written JSON: integers that fit 64 bits, texts
// holding one, reals truncated; truth values and everything else are absent.
std::optional<std::int64_t> round_number_from_json(const Json& value);

}  // namespace opforge
