#pragma once
// Everything one verification needs, copied into a fresh directory under
// opt-verify/: the best round's operator, the baseline operator and the
// baseline's harnesses.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/results/status.hpp"

namespace opforge {

namespace fs = std::filesystem;

// Paths are absolute.
struct VerifyTarget {
  fs::path workspace;
  std::string selected_round;  // "round-N"
  fs::path round_dir;
  std::string effective_metric_source;
  fs::path source_operator;
  fs::path source_baseline_operator;
  fs::path verify_dir;
  fs::path copied_operator;
  fs::path baseline_operator;
  fs::path source_test_file;
  fs::path test_file;
  std::string test_mode;
  fs::path source_bench_file;
  fs::path bench_file;
  std::string bench_mode;
  fs::path baseline_perf;
  OptimizeStatusWorkspace optimize_status;
};

// Raises ValueError, FileNotFoundError or RuntimeError with the message the
// user sees. `label` defaults to the local time as YYYYMMDD-HHMMSS.
VerifyTarget prepare_verify_target(const fs::path& workspace, const std::optional<std::string>& label = std::nullopt);

// Creates `opt-verify/verify-<label>`, or the first free `-2`, `-3`, ...
// variant, with an exclusive mkdir so that two verifications never share one.
fs::path create_verify_directory(const fs::path& workspace, const std::string& label);

}  // namespace opforge
