#pragma once
// The convert command's own check of the agent's work: it finds a reusable
// correctness test in the workspace and runs it against the converted
// operator, alone (standalone) or compared with the original operator's
// archived result (differential). A failed check sends the agent back once
// with the failure appended to its prompt.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/harness_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr int kMaxConvertAgentAttempts = 2;

struct ConvertTestFile {
  fs::path path;
  // The mode whose names it was found under; without test-mode metadata the
  // test is run in this mode.
  TestMode found_as = TestMode::standalone;
};

// The test to validate with: the preferred mode's default file, the other
// mode's default, then exactly one candidate of the preferred mode, then of
// the other. Raises ValueError with the message the summary carries.
ConvertTestFile resolve_convert_test_file(const fs::path& operator_file, const fs::path& workspace,
                                          const std::optional<TestMode>& requested_mode);

// A run's stdout and stderr for a summary, each cut at 1200 characters.
std::string validation_output_excerpt(const AgentResult& run);

struct ConvertVerification {
  int return_code = 0;
  std::string summary;
  // The original operator's archived result, reused by the next attempt.
  std::optional<fs::path> baseline;
};

// Checks the converted output of `request`. `original_bytes` is the original
// operator as it was before the agent started: an agent that changed it would
// be grading itself against its own oracle.
ConvertVerification verify_converted_output(const AgentRequest& request,
                                            const std::optional<fs::path>& cached_baseline,
                                            const std::optional<std::string>& original_bytes);

struct ConvertLoopResult {
  AgentResult agent_result;
  int return_code = 0;
  std::optional<std::string> summary;  // printed on stderr when present
};

// Launches the agent, verifies, and relaunches it once with the repair
// prompt when the check fails.
ConvertLoopResult run_convert_with_verification(
    const AgentRequest& request, const std::function<AgentResult(const AgentRequest&)>& run_agent);

// The prompt of the second attempt: the first prompt and the failure.
std::string convert_repair_prompt(const std::string& base_prompt, const std::string& verification_summary);

}  // namespace opforge
