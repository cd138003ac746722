#pragma once
// Running test, benchmark and simulator harnesses against an operator, here
// or on a remote host. Each operation forwards to the run-eval skill's runner
// of the same name and turns its reply into our records; verify, convert and
// optimize resume run harnesses through these too.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/output_sink.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct TestRun {
  AgentResult result;
  // `<operator stem>_result.pt` beside the operator, when this run left one.
  std::optional<fs::path> archived_result;
  // The remote work directory of a remote run.
  std::optional<std::string> remote_workspace;
};

struct BenchRun {
  AgentResult result;
  std::optional<fs::path> perf_file;
  std::optional<std::string> remote_workspace;
};

// Runner failures arrive as FileNotFoundError, RuntimeError or ValueError
// (a malformed reply included); a harness's own failure is in the result.
TestRun run_local_test(const fs::path& test_file, const fs::path& operator_file,
                       TestMode test_mode, bool verbose = false);

// The harness output is shown on `progress` as it arrives.
TestRun run_remote_test(const fs::path& test_file, const fs::path& operator_file,
                        TestMode test_mode, const std::string& remote,
                        const std::optional<std::string>& remote_workdir,
                        bool keep_remote_workdir = false, bool verbose = false,
                        OutputSink* progress = nullptr);

// `output` overrides where the perf file goes (default `<stem>_perf.txt`
// beside the operator).
BenchRun run_local_bench(const fs::path& bench_file, const fs::path& operator_file,
                         const std::string& bench_mode,
                         const std::optional<std::string>& npu_devices = std::nullopt,
                         bool verbose = false, const std::optional<fs::path>& output = std::nullopt);

BenchRun run_remote_bench(const fs::path& bench_file, const fs::path& operator_file,
                          const std::string& bench_mode, const std::string& remote,
                          const std::optional<std::string>& remote_workdir,
                          const std::optional<std::string>& npu_devices = std::nullopt,
                          bool keep_remote_workdir = false, bool verbose = false,
                          OutputSink* progress = nullptr,
                          const std::optional<fs::path>& output = std::nullopt);

// The simulator's output reaches the console as it runs.
AgentResult run_local_simulator(const fs::path& bench_file, const fs::path& operator_file,
                                const std::optional<std::string>& case_id = std::nullopt,
                                const std::optional<std::string>& kernel_name = std::nullopt);

// The `# opforge: key=value` header entries of a harness.
std::map<std::string, std::string> parse_test_metadata(const fs::path& test_file);

// The header's test mode; ValueError "Test metadata is missing required
// 'test-mode' entry: ..." unless it is standalone or differential.
TestMode resolve_test_mode_from_metadata(const fs::path& test_file);

std::string resolve_bench_mode_default();

// Where a test run against `operator_file` archives its result.
fs::path archived_result_path(const fs::path& operator_file);

}  // namespace opforge
