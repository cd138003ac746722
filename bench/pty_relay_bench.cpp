// Streaming a flood of agent output through the pseudo-terminal runner,
// against the bare relay of util-linux `script` running the same command.
// Both write what they relay to /dev/null. Figures: wall time per 100 MB,
// throughput, and peak resident memory of the relaying process.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && make -C build pty_relay_bench
//   build/bench/pty_relay_bench      (OPFORGE_BENCH_FLOOD_BYTES=N changes the 100 MB)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT: POSIX global

#include "opforge/core/output_sink.hpp"
#include "opforge/process/process_runner.hpp"

namespace opforge {
namespace {

std::size_t flood_bytes() {
  const char* value = std::getenv("OPFORGE_BENCH_FLOOD_BYTES");
  return value != nullptr ? std::stoul(value) : 100'000'000;
}

// The agent stand-in: 64-byte lines, as `yes | head -c N`.
std::vector<std::string> flood_command(std::size_t bytes) {
  const std::filesystem::path fake = std::filesystem::path(OPFORGE_SOURCE_DIR) / "tests/fakes/process/fake_child.sh";
  return {"sh", fake.string(), fmt::format("flood:{}", bytes)};
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

double megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

void BM_PtyRunner(benchmark::State& state) {
  const std::size_t bytes = flood_bytes();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FdSink sink(null_fd);
  ProcessLaunch launch;
  launch.command = flood_command(bytes);
  launch.workdir = ".";
  launch.mode = ProcessMode::streaming;
  launch.stall_timeout_seconds = 60;
  launch.collect_stdout = false;  // as agent runs do: shown and logged, not kept
  std::size_t shown = 0;
  rusage before{};
  rusage children_before{};
  getrusage(RUSAGE_SELF, &before);
  getrusage(RUSAGE_CHILDREN, &children_before);
  for (auto _ : state) {
    const AgentResult result =
        run_process(launch, nullptr, sink, [&](std::string_view piece) { shown += piece.size(); });
    if (result.return_code != 0) state.SkipWithError("flood command failed");
  }
  rusage after{};
  rusage children_after{};
  getrusage(RUSAGE_SELF, &after);
  getrusage(RUSAGE_CHILDREN, &children_after);
  ::close(null_fd);
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["shown_MB_per_run"] = static_cast<double>(shown) / 1e6 / runs;
  state.counters["relay_cpu_s_per_run"] = (cpu_seconds(after) - cpu_seconds(before)) / runs;
  state.counters["total_cpu_s_per_run"] =
      (cpu_seconds(after) - cpu_seconds(before) + cpu_seconds(children_after) - cpu_seconds(children_before)) / runs;
  state.counters["peak_rss_MB"] = megabytes(after.ru_maxrss);
}

void BM_ScriptRelay(benchmark::State& state) {
  const std::size_t bytes = flood_bytes();
  std::string inner;
  for (const auto& word : flood_command(bytes)) inner += (inner.empty() ? "" : " ") + word;
  std::vector<std::string> words = {"script", "-q", "-e", "-c", inner, "/dev/null"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  double cpu = 0;
  long peak_rss = 0;
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "script", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("script could not be started");
      break;
    }
    int status = 0;
    rusage usage{};  // script's own, with the flood command it waited for
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("script relay failed");
    cpu += cpu_seconds(usage);
    peak_rss = std::max(peak_rss, usage.ru_maxrss);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // script's CPU figure includes the flood command it waited for.
  state.counters["total_cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = megabytes(peak_rss);
}

BENCHMARK(BM_PtyRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScriptRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace opforge

BENCHMARK_MAIN();
