#pragma once
// report-batch.md: the counters and one row per workspace of a report-batch
// state, then per workspace its speedup trend, check results and patterns.
// The state may have been edited by hand: missing or odd values render as
// empty text, counters as 0.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/json_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

std::string render_report_batch(const Json& state);

// Reads the state file and writes its rendering (default: report-batch.md
// beside it); returns the path written. A state that is no JSON object
// raises RuntimeError "{state file name} did not contain a JSON object".
fs::path render_report_batch_file(const fs::path& state_path, const std::optional<fs::path>& output = std::nullopt);

// The state file's object (RuntimeError as above, or the read error).
Json read_report_batch_state(const fs::path& state_path);

// One block character per round, scaled between the lowest and highest
// speedup, the best round's in brackets: "▁▄[█]▆". Empty without rounds.
std::string speedup_sparkline(const Json& round_speedups);

// A counter as the renderings read it: integers, truncated reals, truth
// values and texts holding an integer; anything else is 0.
long long counter_value(const Json& value);

}  // namespace opforge
