// run-test, run-bench and run-simulator: choose local or remote execution
// and print the fixed report lines; run-test's reference chain is eval's.
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/eval/reference_chain.hpp"
#include "opforge/eval/remote_execution_env.hpp"

namespace opforge {
namespace {

// Printed right after the "Perf file:" line whenever run-bench produced a perf artifact.
constexpr const char* kPerfHint =
    "Hint: use `compare-perf` to inspect this perf artifact instead of reading it directly.";

// Writes one line to stdout and supplies the newline itself.
void say(const std::string& line) { standard_output().write(line + "\n"); }

// A reference only makes sense for a differential test, and only one of them.
void check_reference_options(TestMode test_mode, const ReferenceSource& source) {
  const bool differential = test_mode == TestMode::differential;
  // Tested before the mode checks, so giving both references reports this error even outside
  // differential mode.
  if (source.result && source.operator_file) {
    usage_error("run-test differential mode accepts at most one of --ref-result or --ref-operator-file");
  }
  if (source.result && !differential) {
    usage_error("--ref-result is supported only with --test-mode differential");
  }
  if (source.operator_file && !differential) {
    usage_error("--ref-operator-file is supported only with --test-mode differential");
  }
}

}  // namespace

// The test and operator files must exist, and each reference option is checked only when given. An
// explicit --test-mode wins; otherwise the mode is read from the test file's metadata.
int handle_run_test(const ParsedArgs& args) {
  TestRunOptions options;
  options.test_file = existing_input_file(args, "test_file", "Test file path");
  const fs::path operator_file =
      existing_input_file(args, "operator_file", "Operator file path");
  ReferenceSource reference;
  reference.result =
      optional_existing_input_file(args, "ref_result", "Reference result path");
  reference.operator_file =
      optional_existing_input_file(args, "ref_operator_file", "Reference operator file path");

  if (const auto mode = args.text("test_mode")) {
    options.test_mode = parse_test_mode(*mode);
  } else {
    options.test_mode = resolve_test_mode_from_metadata(options.test_file);
  }
  options.remote = resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
  options.keep_remote_workdir = args.flag("keep_remote_workdir");
  options.verbose = args.flag("verbose");
  // Must come after the mode is resolved: a reference is refused unless the resolved mode is
  // differential, and that includes a mode taken from metadata.
  check_reference_options(options.test_mode, reference);
  return run_test_with_reference(options, operator_file, reference);
}

// Runs the benchmark locally or remotely. It then prints the result when verbose or failing, the
// remote workspace when it was kept, and the perf file with a hint.
int handle_run_bench(const ParsedArgs& args) {
  const fs::path bench_file = existing_input_file(args, "bench_file", "Bench file path");
  const fs::path operator_file =
      existing_input_file(args, "operator_file", "Operator file path");
  const bool verbose = args.flag("verbose");
  const bool keep = args.flag("keep_remote_workdir");
  const auto npu_devices = args.text("npu_devices");
  // -o must not name the bench or operator file, since writing the output there would replace it;
  // the value is absent when -o is not given.
  const std::optional<fs::path> output =
      output_path_apart_from(args, {{bench_file, "the bench file"}, {operator_file, "the operator file"}});

  // The argument of value_or is evaluated even when --bench-mode is given, so
  // resolve_bench_mode_default always runs.
  const std::string bench_mode = args.text("bench_mode").value_or(resolve_bench_mode_default());
  const RemoteExecution remote = resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
  const bool remote_run = remote.remote.has_value();
  // Only the remote run gets the keep flag, the remote workdir and the stderr sink; npu_devices,
  // the mode, verbose and the output path go to both runs.
  const BenchRun run =
      remote_run ? run_remote_bench(bench_file, operator_file, bench_mode, *remote.remote, remote.remote_workdir,
                                    npu_devices, keep, verbose, &standard_error(), output)
                 : run_local_bench(bench_file, operator_file, bench_mode, npu_devices, verbose, output);

  // A quiet successful run prints no result; the extra remote detail is asked for only by a
  // verbose remote run.
  if (verbose || run.result.return_code != 0) render_result(run.result, remote_run && verbose);
  // The workspace is printed only when it was kept on request and the run reported one.
  if (remote_run && keep && run.remote_workspace) {
    say(fmt::format("Remote workspace: {}", *run.remote_workspace));
  }
  if (run.perf_file) {
    say(fmt::format("Perf file: {}", display_path(*run.perf_file)));
    say(kPerfHint);
  }
  // The bench's own return code is the exit status, whether or not a perf file was produced.
  return run.result.return_code;
}

// run-simulator only runs locally. Case id and kernel name are forwarded as optional text, absent
// when not given, and the run's return code is the exit status.
int handle_run_simulator(const ParsedArgs& args) {
  const fs::path bench_file = existing_input_file(args, "bench_file", "Bench file path");
  const fs::path operator_file =
      existing_input_file(args, "operator_file", "Operator file path");
  return run_local_simulator(bench_file, operator_file, args.text("case_id"), args.text("kernel_name"))
      .return_code;
}

}  // namespace opforge
