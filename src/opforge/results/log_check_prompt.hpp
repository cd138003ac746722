#pragma once
// The fixed audit prompt of log-check: eight pass/fail checks, the pattern
// usage analysis, and the two JSON files with an example of each.
#include <filesystem>
#include <string>

namespace opforge {

namespace fs = std::filesystem;

// `patterns_dir` is workspace-relative (the agent's skills folder plus the
// knowledge skill's pattern references).
std::string build_log_check_prompt(const fs::path& workspace, const std::string& patterns_dir,
                                   const std::string& result_file, const std::string& pattern_file);

// <agent skills folder>/triton-npu-optimize-knowledge/references/patterns
std::string log_check_patterns_dir(const std::string& agent_name);

}  // namespace opforge
