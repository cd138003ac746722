#pragma once
// report-batch.html: the batch at a glance for people who would rather look
// than read. One self-contained page (no external assets, no network): the
// hardware facts, a table that sorts by any column, and a line chart of the
// geomean speedup by round per workspace with the best round marked.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/json_text.hpp"
#include "opforge/eval/hardware_info.hpp"

namespace opforge {

namespace fs = std::filesystem;

std::string render_report_batch_html(const Json& state, const HardwareInfo& hardware);

// Writes the page (default: report-batch.html beside the state file);
// returns the path written.
fs::path render_report_batch_html_file(const fs::path& state_path, const HardwareInfo& hardware,
                                       const std::optional<fs::path>& output = std::nullopt);

}  // namespace opforge
