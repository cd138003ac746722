/*
 * Runs the test harness locally or on the remote host. For differential tests it first settles on
 * a reference result, trying a given result file, then an existing archive of the reference
 * operator, and only then a fresh run. After the candidate run, the two archived results are
 * compared with compare_result_files. Every run is reported the same way: output and return code,
 * then the archive path, then a kept remote workspace.
 */
#include "opforge/eval/reference_chain.hpp"

#include <fmt/format.h>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/result_comparison.hpp"

namespace opforge {
namespace {

constexpr const char* kResultHint =
    "Hint: use `compare-result` to inspect this archived result instead of reading it directly.";

void say(OutputSink& out, const std::string& line) { out.write(line + "\n"); }

// The run's output (a remote run's stdout was shown as it arrived) and its return code.
void report_run(const TestRunOptions& options, const TestRun& run, OutputSink& out, OutputSink& err) {
  // The remote flag tells render_result that stdout was already streamed during the run.
  render_result(run.result, options.remote.remote.has_value(), out, err);
  say(out, fmt::format("Return code: {}", run.result.return_code));
}

void report_archive(const TestRun& run, OutputSink& out) {
  if (run.archived_result) say(out, fmt::format("Archived result: {}", display_path(*run.archived_result)));
}

// Only a kept remote workspace is worth naming; the others are gone.
void report_workspace(const TestRunOptions& options, const TestRun& run, OutputSink& out) {
  if (options.remote.remote && options.keep_remote_workdir && run.remote_workspace) {
    say(out, fmt::format("Remote workspace: {}", *run.remote_workspace));
  }
}

}  // namespace

TestRun run_test(const TestRunOptions& options, const fs::path& operator_file, OutputSink& err) {
  if (options.remote.remote) {
    return run_remote_test(options.test_file, operator_file, options.test_mode, *options.remote.remote,
                           options.remote.remote_workdir, options.keep_remote_workdir, options.verbose, &err);
  }
  return run_local_test(options.test_file, operator_file, options.test_mode, options.verbose);
}

Reference resolve_reference(const TestRunOptions& options, const ReferenceSource& source, OutputSink& out,
                            OutputSink& err) {
  // Without a reference operator the given result is passed through, even if absent, and the chain
  // is not marked failed.
  if (!source.operator_file) return {source.result, false};
  const fs::path existing = archived_result_path(*source.operator_file);
  // An existing archive is reused without running the reference operator again.
  if (fs::exists(existing)) return {existing, false};
  const TestRun run = run_test(options, *source.operator_file, err);
  report_run(options, run, out, err);
  report_archive(run, out);
  report_workspace(options, run, out);
  // A nonzero return code or a missing archive marks failure, and the caller then returns 1
  // without running the candidate.
  if (run.result.return_code != 0 || !run.archived_result) return {std::nullopt, true};
  return {run.archived_result, false};
}

int run_test_with_reference(const TestRunOptions& options, const fs::path& operator_file,
                            const ReferenceSource& source, OutputSink& out, OutputSink& err) {
  const Reference reference = resolve_reference(options, source, out, err);
  if (reference.failed) return 1;

  const TestRun run = run_test(options, operator_file, err);
  report_run(options, run, out, err);
  report_archive(run, out);
  // The run's own return code is the default exit status.
  int exit_code = run.result.return_code;
  if (run.archived_result) {
    if (reference.result) {
      // When both archives exist, the comparison's status replaces the run's return code, even if
      // the run itself returned nonzero.
      exit_code = compare_result_files(*reference.result, *run.archived_result, out, err);
    } else {
      // With no reference there is nothing to compare, so only the hint is printed.
      say(out, kResultHint);
    }
  } else if (reference.result) {
    // A reference without a candidate archive cannot be compared, which forces exit status 1.
    err.write(
        "Differential run-test did not produce an archived result required for automatic "
        "comparison.\n");
    exit_code = 1;
  }
  // The workspace is reported after any comparison output, on every path that reaches here.
  report_workspace(options, run, out);
  return exit_code;
}

}  // namespace opforge
