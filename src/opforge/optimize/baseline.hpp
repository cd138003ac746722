#pragma once
// The established baseline of an optimize workspace as the resume rules see
// it: where it lives and the first reason it does not count as established.
#include <filesystem>
#include <optional>
#include <string>

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kBaselineDirName = "baseline";

fs::path baseline_dir(const fs::path& workspace);

// "missing established baseline/" without the directory, else the first gate
// issue of the submit-baseline script; absent when the baseline passes.
std::optional<std::string> baseline_issue(const fs::path& workspace);

}  // namespace opforge
