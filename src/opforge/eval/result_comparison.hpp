#pragma once
// Correctness comparison of two archived results (`<stem>_result.pt`), done
// by the run-eval skill's compare_result script.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

// 0 when the results agree, 1 when they differ (the differences go to `out`),
// 2 when a file is unreadable or malformed (the reason goes to `err`).
int compare_result_files(const fs::path& reference_result, const fs::path& new_result,
                         OutputSink& out = standard_output(), OutputSink& err = standard_error());

// The same comparison run on the remote host. Failing to get there is a
// RuntimeError or ValueError, not an exit code.
int compare_remote_result_files(const fs::path& reference_result, const fs::path& new_result,
                                const std::string& remote,
                                const std::optional<std::string>& remote_workdir,
                                bool verbose = false, OutputSink* progress = nullptr);

}  // namespace opforge
