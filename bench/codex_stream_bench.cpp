// Throughput of the Codex JSON stream filter on the recorded streams, with
// and without a trace file. Targets: 50 MB/s without, 20 MB/s with a trace.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && cmake --build build -j2 --target codex_stream_bench
//   build/bench/codex_stream_bench
#include <memory>

#include "opforge/agents/codex/codex_event_stream.hpp"
#include "stream_bench_support.hpp"

namespace opforge::bench {
namespace {

const std::string& recorded_stream() {
  static const std::string stream = repeated_with_own_ids(read_fixture("codex-exec-json.stdout") +
                                                              read_fixture("codex-exec-json-failcmd.stdout") +
                                                              read_fixture("codex-generic-tools.stdout"),
                                                          {":\"item_", ":\"call_"});
  return stream;
}

void codex_stream(benchmark::State& state, const std::optional<fs::path>& trace) {
  run_stream_bench(state, recorded_stream(), trace,
                   [&] { return std::make_unique<CodexJsonOutputFilter>(trace, "bench", "/ws"); });
}

void BM_CodexStreamWithoutTrace(benchmark::State& state) { codex_stream(state, std::nullopt); }
BENCHMARK(BM_CodexStreamWithoutTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexStreamWithTrace(benchmark::State& state) { codex_stream(state, bench_trace_path("codex")); }
BENCHMARK(BM_CodexStreamWithTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace opforge::bench

BENCHMARK_MAIN();
