#pragma once
// Which generated harnesses an optimize workspace holds for its operator:
// those the baseline state declares, and the conventional names beside the
// operator. Resume decides from these whether a session can go on.
#include <filesystem>
#include <optional>
#include <vector>

#include "opforge/optimize/contract_records.hpp"

namespace opforge {

namespace fs = std::filesystem;

// The harnesses declared by `state` when its `source_operator` names the
// operator file; each only when the resolved file exists.
struct DeclaredHarnesses {
  std::optional<fs::path> test_file;
  std::optional<fs::path> bench_file;
};

DeclaredHarnesses declared_harnesses(const fs::path& operator_path, const fs::path& workspace,
                                     const std::optional<BaselineState>& state);

// The existing test harnesses: the declared one, then
// `differential_test_<stem>.py` and `test_<stem>.py` beside the operator;
// a file reached twice (by its resolved path) is listed once.
std::vector<fs::path> existing_test_harnesses(const fs::path& operator_path, const DeclaredHarnesses& declared);

// The declared bench harness, else `bench_<stem>.py` beside the operator,
// which need not exist.
fs::path existing_bench_harness(const fs::path& operator_path, const DeclaredHarnesses& declared);

}  // namespace opforge
