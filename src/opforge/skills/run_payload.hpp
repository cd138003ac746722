#pragma once
// The reply of a harness-running skill operation, turned into the result
// record that the rest of the program reports.
#include "opforge/core/agent_records.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {

// Required keys `return_code`, `stdout`, `stderr`; optional `stalled` and
// `session_id`. Missing keys give a ValueError naming them in sorted order; a
// return code that is not an integer gives a ValueError too.
AgentResult run_payload_to_result(const Json& payload);

}  // namespace opforge
