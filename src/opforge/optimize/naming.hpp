#pragma once
// Names in an optimize workspace: its one operator file and its numbered
// round directories.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// A `.py` name that is not `__init__.py` and starts with none of `test_`,
// `differential_test_`, `bench_`, `opt_`. A converted `triton_<stem>.py`
// is a candidate too.
bool is_batch_optimize_operator_candidate(const fs::path& path);

// The single candidate regular file directly in `workspace`, optionally kept
// by a shell-style filter; ValueError with the shared resolver's messages.
fs::path resolve_batch_optimize_operator_file(const fs::path& workspace,
                                              const std::optional<std::string>& operator_filter = {});

// The operator file when exactly one candidate exists, else absent.
std::optional<fs::path> find_optimize_operator_file(const fs::path& workspace);

inline constexpr const char* kRoundDirectoryPrefix = "opt-round-";

// N of a name that is exactly `opt-round-<digits>`; absent for any other name
// (those rank below every numbered round).
std::optional<unsigned long long> round_directory_number(const std::string& name);

// The N of any `opt-round-<digits>` name as decimal digits without leading
// zeros, however large; absent for any other name.
std::optional<std::string> round_directory_digits(const std::string& name);

// The subdirectories named `opt-round-<digits>`, in numeric order for numbers
// of any size (ties, such as opt-round-07 and opt-round-7, by name).
std::vector<fs::path> numbered_round_directories(const fs::path& workspace);

}  // namespace opforge
