#pragma once
// Helpers shared by the status sources; not part of the status interface.
#include <filesystem>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

// The *_perf.txt regular files directly in `directory`, in name order.
std::vector<fs::path> top_level_perf_files(const fs::path& directory);

}  // namespace opforge
