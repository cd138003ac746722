#pragma once
// The two files a log-check agent writes, checked against their formats:
// `log_check_result.json` (eight pass/fail checks and the overall verdict)
// and `pattern_analysis.json` (which optimization patterns each round used).
// Each returns its error texts in a fixed order, empty when the data is valid.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

// There is no check-5; check-10 is the pattern analysis.
inline constexpr std::array<std::string_view, 8> kLogCheckIds = {"check-1", "check-2", "check-3", "check-4",
                                                                 "check-6", "check-7", "check-8", "check-9"};

std::vector<std::string> validate_log_check_json(const Json& data);
std::vector<std::string> validate_pattern_analysis_json(const Json& data);

}  // namespace opforge
