#pragma once
// Finding the one operator file of a workspace (skipping what the program and
// its agents generate beside it) and the workspaces below a batch root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kNoCandidateOperatorFile =
    "found no candidate operator file after excluding generated artifacts";

// A `.py` file whose name is not excluded and starts with no excluded prefix.
bool is_batch_operator_candidate(const fs::path& path, const std::vector<std::string>& excluded_names,
                                 const std::vector<std::string>& excluded_prefixes);
bool is_convert_operator_candidate(const fs::path& path);
bool is_gen_eval_operator_candidate(const fs::path& path);

using OperatorCandidateRule = std::function<bool(const fs::path&)>;

// The single candidate file directly in `workspace`; `operator_filter` is a
// shell-style glob on the file name (blank or absent: no filter). Raises
// ValueError when there is no candidate or more than one.
fs::path resolve_batch_operator_file(const fs::path& workspace, const OperatorCandidateRule& rule,
                                     const std::string& no_candidate_message,
                                     const std::optional<std::string>& operator_filter);
fs::path resolve_batch_convert_operator_file(const fs::path& workspace,
                                             const std::optional<std::string>& operator_filter = {});
fs::path resolve_batch_gen_eval_operator_file(const fs::path& workspace,
                                              const std::optional<std::string>& operator_filter = {});

using OperatorFileResolver = std::function<fs::path(const fs::path&)>;

struct BatchWorkspaces {
  std::vector<std::pair<fs::path, fs::path>> runnable;     // (workspace, operator file)
  std::vector<std::pair<fs::path, std::string>> failures;  // (workspace, message)
};

// The workspaces below `root` (its visible subdirectories); when none of them
// holds any candidate, the root itself is tried as the one workspace.
BatchWorkspaces discover_batch_workspaces(const fs::path& root, const OperatorFileResolver& resolve,
                                          const std::string& no_candidate_message);

}  // namespace opforge
