// run-test, run-bench and run-simulator: choose local or remote execution,
// chain the reference run and the result comparison of differential tests,
// and print the fixed report lines.
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/harness_inputs.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/eval/result_comparison.hpp"

namespace opforge {
namespace {

constexpr const char* kResultHint =
    "Hint: use `compare-result` to inspect this archived result instead of reading it directly.";
constexpr const char* kPerfHint =
    "Hint: use `compare-perf` to inspect this perf artifact instead of reading it directly.";

void say(const std::string& line) { standard_output().write(line + "\n"); }

int report_runner_error(const Error& error) {
  standard_error().write(std::string(error.what()) + "\n");
  return 1;
}

struct TestInvocation {
  fs::path test_file;
  TestMode test_mode = TestMode::standalone;
  RemoteExecution remote;
  bool keep_remote_workdir = false;
  bool verbose = false;

  [[nodiscard]] TestRun run(const fs::path& operator_file) const {
    if (remote.remote) {
      return run_remote_test(test_file, operator_file, test_mode, *remote.remote,
                             remote.remote_workdir, keep_remote_workdir, verbose, &standard_error());
    }
    return run_local_test(test_file, operator_file, test_mode, verbose);
  }

  void print_workspace(const TestRun& run) const {
    if (remote.remote && keep_remote_workdir && run.remote_workspace) {
      say(fmt::format("Remote workspace: {}", *run.remote_workspace));
    }
  }
};

// The reference result a differential run is compared with: --ref-result,
// or the reference operator's archive, produced by a run when it is missing.
// A stop code ends the command before the main run.
struct ReferenceOutcome {
  std::optional<fs::path> reference;
  std::optional<int> stop_code;
};

ReferenceOutcome resolve_reference(const TestInvocation& invocation,
                                   const std::optional<fs::path>& ref_result,
                                   const std::optional<fs::path>& ref_operator_file) {
  if (!ref_operator_file) return {ref_result, std::nullopt};
  const fs::path existing = archived_result_path(*ref_operator_file);
  if (fs::exists(existing)) return {existing, std::nullopt};
  TestRun run;
  try {
    run = invocation.run(*ref_operator_file);
  } catch (const FileNotFoundError& error) {
    return {std::nullopt, report_runner_error(error)};
  } catch (const RuntimeError& error) {
    return {std::nullopt, report_runner_error(error)};
  } catch (const ValueError& error) {
    return {std::nullopt, report_runner_error(error)};
  }
  render_result(run.result, invocation.remote.remote.has_value());
  say(fmt::format("Return code: {}", run.result.return_code));
  if (run.archived_result) say(fmt::format("Archived result: {}", display_path(*run.archived_result)));
  invocation.print_workspace(run);
  if (run.result.return_code != 0 || !run.archived_result) return {std::nullopt, 1};
  return {run.archived_result, std::nullopt};
}

}  // namespace

int handle_run_test(const ParsedArgs& args) {
  TestInvocation invocation;
  invocation.test_file = existing_input_path(args, "test_file", "Test file path does not exist: {}");
  const fs::path operator_file =
      existing_input_path(args, "operator_file", "Operator file path does not exist: {}");
  const auto ref_result =
      optional_existing_input_path(args, "ref_result", "Reference result path does not exist: {}");
  const auto ref_operator_file = optional_existing_input_path(
      args, "ref_operator_file", "Reference operator file path does not exist: {}");

  if (const auto mode = args.text("test_mode")) {
    invocation.test_mode = parse_test_mode(*mode);
  } else {
    try {
      invocation.test_mode = resolve_test_mode_from_metadata(invocation.test_file);
    } catch (const FileNotFoundError& error) {
      return report_runner_error(error);
    } catch (const RuntimeError& error) {
      return report_runner_error(error);
    } catch (const ValueError& error) {
      return report_runner_error(error);
    }
  }
  invocation.remote = resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
  invocation.keep_remote_workdir = args.flag("keep_remote_workdir");
  invocation.verbose = args.flag("verbose");

  const bool differential = invocation.test_mode == TestMode::differential;
  if (ref_result && ref_operator_file) {
    usage_error("run-test differential mode accepts at most one of --ref-result or --ref-operator-file");
  }
  if (ref_result && !differential) {
    usage_error("--ref-result is supported only with --test-mode differential");
  }
  if (ref_operator_file && !differential) {
    usage_error("--ref-operator-file is supported only with --test-mode differential");
  }

  const ReferenceOutcome reference = resolve_reference(invocation, ref_result, ref_operator_file);
  if (reference.stop_code) return *reference.stop_code;

  TestRun run;
  try {
    run = invocation.run(operator_file);
  } catch (const FileNotFoundError& error) {
    return report_runner_error(error);
  } catch (const RuntimeError& error) {
    return report_runner_error(error);
  } catch (const ValueError& error) {
    return report_runner_error(error);
  }
  render_result(run.result, invocation.remote.remote.has_value());
  say(fmt::format("Return code: {}", run.result.return_code));

  int exit_code = run.result.return_code;
  if (run.archived_result) {
    say(fmt::format("Archived result: {}", display_path(*run.archived_result)));
    if (reference.reference) {
      exit_code = compare_result_files(*reference.reference, *run.archived_result);
    } else {
      say(kResultHint);
    }
  } else if (reference.reference) {
    standard_error().write(
        "Differential run-test did not produce an archived result required for automatic "
        "comparison.\n");
    exit_code = 1;
  }
  invocation.print_workspace(run);
  return exit_code;
}

int handle_run_bench(const ParsedArgs& args) {
  const fs::path bench_file = existing_input_path(args, "bench_file", "Bench file path does not exist: {}");
  const fs::path operator_file =
      existing_input_path(args, "operator_file", "Operator file path does not exist: {}");
  const bool verbose = args.flag("verbose");
  const bool keep = args.flag("keep_remote_workdir");
  const auto npu_devices = args.text("npu_devices");
  std::optional<fs::path> output;
  if (const auto text = args.text("output")) output = absolute_path(expand_user(*text));

  BenchRun run;
  bool remote_run = false;
  try {
    const std::string bench_mode = args.text("bench_mode").value_or(resolve_bench_mode_default());
    const RemoteExecution remote =
        resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
    remote_run = remote.remote.has_value();
    if (remote_run) {
      run = run_remote_bench(bench_file, operator_file, bench_mode, *remote.remote,
                             remote.remote_workdir, npu_devices, keep, verbose, &standard_error(),
                             output);
    } else {
      run = run_local_bench(bench_file, operator_file, bench_mode, npu_devices, verbose, output);
    }
  } catch (const FileNotFoundError& error) {
    return report_runner_error(error);
  } catch (const RuntimeError& error) {
    return report_runner_error(error);
  } catch (const ValueError& error) {
    return report_runner_error(error);
  }

  if (verbose || run.result.return_code != 0) render_result(run.result, remote_run && verbose);
  if (remote_run && keep && run.remote_workspace) {
    say(fmt::format("Remote workspace: {}", *run.remote_workspace));
  }
  if (run.perf_file) {
    say(fmt::format("Perf file: {}", display_path(*run.perf_file)));
    say(kPerfHint);
  }
  return run.result.return_code;
}

int handle_run_simulator(const ParsedArgs& args) {
  const fs::path bench_file = existing_input_path(args, "bench_file", "Bench file path does not exist: {}");
  const fs::path operator_file =
      existing_input_path(args, "operator_file", "Operator file path does not exist: {}");
  try {
    return run_local_simulator(bench_file, operator_file, args.text("case_id"),
                               args.text("kernel_name"))
        .return_code;
  } catch (const FileNotFoundError& error) {
    return report_runner_error(error);
  } catch (const RuntimeError& error) {
    return report_runner_error(error);
  } catch (const ValueError& error) {
    return report_runner_error(error);
  }
}

}  // namespace opforge
