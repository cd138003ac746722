#pragma once
// The diagnosis-only advisor an optimize worker may consult: it reads and
// measures, never edits. One definition renders it for each agent backend
// that supports subagents.
#include "opforge/agents/staging/subagent_staging.hpp"
#include "opforge/core/optimize_modes.hpp"

namespace opforge {

inline constexpr const char* kPerfDiagnosisSubagentId = "opforge-perf-diagnosis-advisor";

// Renders for `codex`, `claude` and `opencode`; any other backend raises
// ValueError "Unsupported subagent backend: {backend}".
SubagentDefinition perf_diagnosis_subagent_definition(OptimizeTarget target, bool cann_enabled);

}  // namespace opforge
