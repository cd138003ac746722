// Throughput of the Claude stream-json filter on the recorded streams, with
// and without a trace file. Targets: 50 MB/s without, 20 MB/s with a trace.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && cmake --build build -j2 --target claude_stream_bench
//   build/bench/claude_stream_bench
#include <memory>

#include "opforge/agents/claude/claude_event_stream.hpp"
#include "stream_bench_support.hpp"

namespace opforge::bench {
namespace {

const std::string& recorded_stream() {
  static const std::string stream = repeated_with_own_ids(
      read_fixture("claude-stream-json.stdout") + read_fixture("claude-stream-json-thinking-failcmd.stdout"),
      {"toolu_"});
  return stream;
}

const EnvironmentMap kEnvironment = {{kShowOutputThinkingVariable, "full"}};

void claude_stream(benchmark::State& state, const std::optional<fs::path>& trace) {
  run_stream_bench(state, recorded_stream(), trace,
                   [&] { return std::make_unique<ClaudeJsonOutputFilter>(trace, kEnvironment, "bench"); });
}

void BM_ClaudeStreamWithoutTrace(benchmark::State& state) { claude_stream(state, std::nullopt); }
BENCHMARK(BM_ClaudeStreamWithoutTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaudeStreamWithTrace(benchmark::State& state) { claude_stream(state, bench_trace_path("claude")); }
BENCHMARK(BM_ClaudeStreamWithTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace opforge::bench

BENCHMARK_MAIN();
