#pragma once
// verify: re-runs the test on the best round's operator and the benchmark on
// both operators in a fresh directory, and records verify-state.json, which
// status and reports read. verify-batch does it for every workspace of a root.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/output_sink.hpp"
#include "opforge/results/verify_speedup.hpp"
#include "opforge/results/verify_target.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct VerifyOptions {
  std::string phase = "all";  // "all", "test" or "bench"
  std::optional<std::string> test_mode;
  std::optional<std::string> bench_mode;
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
  bool keep_remote_workdir = false;
  bool verbose = false;
  // Benchmark pairs, run baseline, best, baseline, best, ...
  int repeats = 1;
};

struct VerifyResult {
  int return_code = 0;
  fs::path verify_dir;
  fs::path state_path;
  // With more than one pair: the speedup, its interval and the pair count.
  std::optional<double> geomean_speedup;
  std::optional<SpeedupInterval> interval;
  int pairs = 0;
};

// Runs the phases and writes the state file. Failed runs are recorded, not
// raised; a rerun that succeeds without a perf artifact says so on `err`.
VerifyResult run_verify(const VerifyTarget& target, const VerifyOptions& options,
                        OutputSink& err = standard_error());

// Every workspace under `root` in name order, each reusing a verified state
// unless `force_verify`; prints the batch lines to `out` and returns their
// exit code.
int run_verify_batch(const fs::path& root, bool force_verify, OutputSink& out, const VerifyOptions& options);

}  // namespace opforge
