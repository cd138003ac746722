// log-check and log-check-batch: options in, the audit or the batch of
// audits, the exit status out.
#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/results/log_check.hpp"

namespace opforge {
namespace {

// A file name option that must name a file inside the input directory.
std::string plain_file_name(const ParsedArgs& args, const std::string& dest, const std::string& option,
                            const std::string& fallback) {
  // The fallback applies only when the option is absent, so the default name goes through the same
  // check as a given one. A ValueError from the check becomes a usage error.
  const std::string name = args.text(dest).value_or(fallback);
  try {
    require_plain_file_name(option, name);
  } catch (const ValueError& failure) {
    usage_error(failure.what());
  }
  return name;
}

// Options shared by log-check and log-check-batch. The agent defaults to codex; stream_output
// reads true when the command does not offer it, and the flag's value when it does.
LogCheckOptions log_check_options_from(const ParsedArgs& args) {
  LogCheckOptions options;
  options.agent_name = args.text("agent").value_or("codex");
  options.verbose = args.flag("verbose");
  options.stream_output = args.has("stream_output") ? args.flag("stream_output") : true;
  options.log_tools = args.flag("log_tools");
  options.result_file = plain_file_name(args, "check_result_file", "--check-result-file", "log_check_result.json");
  return options;
}

}  // namespace

int handle_log_check(const ParsedArgs& args) {
  const fs::path workspace = existing_input_directory(args);
  return run_log_check(workspace, log_check_options_from(args));
}

// Each workspace gets the single-audit options. A summary file name, checked like the result file,
// is added.
int handle_log_check_batch(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  LogCheckBatchOptions options;
  options.check = log_check_options_from(args);
  options.summary_file = plain_file_name(args, "summary_file", "--summary-file", "log_check_summary.md");
  // A non-integer or absent value reads as 1, and anything below 1 is refused.
  options.concurrency = args.integer("concurrency").value_or(1);
  if (options.concurrency < 1) usage_error("--concurrency must be at least 1");
  return run_log_check_batch(root, options);
}

}  // namespace opforge
