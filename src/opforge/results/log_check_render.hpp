#pragma once
// The Markdown forms of the two log-check files. Both render whatever the
// data holds: a missing or wrongly typed value never stops a rendering.
#include <string>

#include "opforge/core/json_text.hpp"

namespace opforge {

// log_check_result.md
std::string render_log_check_markdown(const Json& data);
// pattern_analysis.md
std::string render_pattern_analysis_markdown(const Json& data);

}  // namespace opforge
