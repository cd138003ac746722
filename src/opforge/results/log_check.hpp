#pragma once
// log-check: an agent audits the record an optimize run left in a workspace
// and writes two JSON files; we validate them, render their Markdown forms
// and tell from the result file whether the audit produced anything usable.
// log-check-batch does the same for every workspace of a batch root.
#include <filesystem>
#include <string>

#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct LogCheckOptions {
  std::string agent_name = "codex";
  bool verbose = false;
  bool stream_output = true;
  bool log_tools = false;
  std::string result_file = "log_check_result.json";  // a name inside the workspace
  std::string pattern_file = "pattern_analysis.json";
};

struct LogCheckBatchOptions {
  LogCheckOptions check;
  std::string summary_file = "log_check_summary.md";  // a name inside the root
  long long concurrency = 1;
};

// Exit code: 0 with a usable result file, 1 without one or when the agent
// could not start, the run's own code when it failed, 2 for an unknown agent.
int run_log_check(const fs::path& workspace, const LogCheckOptions& options, OutputSink& out = standard_output(),
                  OutputSink& err = standard_error());

int run_log_check_batch(const fs::path& root, const LogCheckBatchOptions& options,
                        OutputSink& out = standard_output(), OutputSink& err = standard_error());

// What one workspace's result says: passed, and the message for its line.
struct LogCheckVerdict {
  bool passed = false;
  std::string message;
};
// From the JSON file of the result's stem when there is one, else from the
// result file's "overall:" and "failed_checks:" lines.
LogCheckVerdict summarize_log_check_result(const fs::path& result_file);

// A user-given file name that must stay inside its directory: a separator,
// an absolute path, "." or ".." is refused (ValueError).
void require_plain_file_name(const std::string& option, const std::string& name);

}  // namespace opforge
