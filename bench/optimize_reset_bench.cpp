// Resetting an optimize workspace whose baseline/ and rounds hold many files,
// against `rm -rf` of the same trees. Each iteration builds the trees afresh
// (not timed), then times only the removal.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && make -C build optimize_reset_bench
//   build/bench/optimize_reset_bench   (OPFORGE_BENCH_RESET_FILES=N changes the 100,000 files)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "opforge/optimize/workspace_reset.hpp"

extern char** environ;  // NOLINT: POSIX global

namespace opforge {
namespace {

namespace fs = std::filesystem;

std::size_t file_count() {
  const char* value = std::getenv("OPFORGE_BENCH_RESET_FILES");
  return value != nullptr ? std::stoul(value) : 100'000;
}

constexpr std::size_t kRounds = 20;
constexpr std::size_t kFilesPerDirectory = 500;

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / "opforge-reset-bench";
}

// Half of the files in baseline/, the rest spread over the rounds, in
// subdirectories of kFilesPerDirectory as profiler dumps are.
void build_workspace(const fs::path& workspace) {
  fs::remove_all(workspace);
  fs::create_directories(workspace);
  std::ofstream(workspace / "kernel.py") << "def kernel(x):\n    return x\n";
  std::ofstream(workspace / "test_kernel.py") << "# test\n";
  const std::size_t total = file_count();
  std::vector<fs::path> trees{workspace / "baseline"};
  for (std::size_t round = 1; round <= kRounds; ++round) trees.push_back(workspace / ("opt-round-" + std::to_string(round)));
  for (std::size_t index = 0; index < total; ++index) {
    const fs::path& tree = index < total / 2 ? trees[0] : trees[1 + index % kRounds];
    const fs::path directory = tree / ("prof-" + std::to_string(index / kFilesPerDirectory));
    if (index % kFilesPerDirectory == 0 || !fs::exists(directory)) fs::create_directories(directory);
    std::ofstream(directory / ("trace-" + std::to_string(index) + ".json")) << "{}\n";
  }
}

void run_rm(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_ResetOptimizeWorkspace(benchmark::State& state) {
  const fs::path workspace = bench_root() / "reset";
  for (auto _ : state) {
    state.PauseTiming();
    build_workspace(workspace);
    state.ResumeTiming();
    reset_optimize_workspace(workspace / "kernel.py", workspace);
  }
  fs::remove_all(workspace);
}

void BM_RmRfSameTrees(benchmark::State& state) {
  const fs::path workspace = bench_root() / "rm";
  for (auto _ : state) {
    state.PauseTiming();
    build_workspace(workspace);
    std::vector<std::string> command{"rm", "-rf", (workspace / "baseline").string()};
    for (std::size_t round = 1; round <= kRounds; ++round) {
      command.push_back((workspace / ("opt-round-" + std::to_string(round))).string());
    }
    state.ResumeTiming();
    run_rm(command);
  }
  fs::remove_all(workspace);
}

BENCHMARK(BM_ResetOptimizeWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RmRfSameTrees)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace opforge

BENCHMARK_MAIN();
