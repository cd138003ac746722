#pragma once
// A validating single-pass scanner for one trace line. It accepts only what a
// strict JSON parser accepts, and fills the analyzer's fields on the way. When
// it refuses a line, the caller asks the full parser, which has the last word
// and the error message.
#include <string_view>

#include "opforge/trace/trace_analyzer_event.hpp"

namespace opforge::trace_analysis {

// True when `line` is one JSON value. `is_object` tells whether it is an
// object; `event` then holds its top-level fields (reset it before).
bool scan_trace_line(std::string_view line, Event& event, bool& is_object);

}  // namespace opforge::trace_analysis
