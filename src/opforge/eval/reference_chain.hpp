#pragma once
// A test run with its reference chain. A differential test's archived result
// is compared with a reference result: one given directly, or the archive of
// a reference operator, which a first run produces when it is missing.
// run-test chains its runs so, and verify will too.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/harness_modes.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/eval/remote_execution_env.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct TestRunOptions {
  fs::path test_file;
  TestMode test_mode = TestMode::standalone;
  RemoteExecution remote;  // a local run without a remote target
  bool keep_remote_workdir = false;
  bool verbose = false;
};

// Where a differential test's reference result comes from; at most one is set.
struct ReferenceSource {
  std::optional<fs::path> result;
  std::optional<fs::path> operator_file;
};

struct Reference {
  std::optional<fs::path> result;
  // The reference run failed or archived nothing; the chain ends there.
  bool failed = false;
};

// Runs the harness against `operator_file`, on the remote host when there is
// one (its output shown on `err` as it arrives). Runner failures propagate.
TestRun run_test(const TestRunOptions& options, const fs::path& operator_file,
                 OutputSink& err = standard_error());

// The reference result: `source.result`, the reference operator's archive, or
// else the archive of a run against the reference operator, reported like
// any test run.
Reference resolve_reference(const TestRunOptions& options, const ReferenceSource& source,
                            OutputSink& out = standard_output(), OutputSink& err = standard_error());

// The whole chain: the reference, the run against `operator_file` with its
// report, and the comparison of the two archived results. Returns the exit
// status: the run's return code, the comparison's when there was one, 1 when
// the reference run failed or the run archived nothing to compare.
int run_test_with_reference(const TestRunOptions& options, const fs::path& operator_file,
                            const ReferenceSource& source, OutputSink& out = standard_output(),
                            OutputSink& err = standard_error());

}  // namespace opforge
