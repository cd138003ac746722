// Throughput of the Codex JSON stream filter on the recorded streams, with
// and without a trace file. Targets: 50 MB/s without, 20 MB/s with a trace.
// The diff filter of Codex's plain text output: text with echoed diffs, and
// one 32 MB line without a line feed in 4 KB reads, which must cost about
// what the text costs.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && cmake --build build -j2 --target codex_stream_bench
//   build/bench/codex_stream_bench
#include <memory>

#include "opforge/agents/codex/codex_event_stream.hpp"
#include "opforge/agents/stream/unified_diff.hpp"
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

// Plain text around a git diff, as `codex exec` prints it, repeated to 16 MB.
const std::string& plain_text_with_diffs() {
  static const std::string stream = [] {
    const std::string one =
        "Applied the patch to op.py.\n"
        "diff --git a/op.py b/op.py\nindex 83db48f..bf269f4 100644\n--- a/op.py\n+++ b/op.py\n"
        "@@ -1,3 +1,3 @@\n def relu(x):\n-    return x\n+    return max(x, 0)\n \n"
        "All tests pass: 12 passed in 0.31s.\n";
    std::string repeated;
    while (repeated.size() < 16u * 1024 * 1024) repeated += one;
    return repeated;
  }();
  return stream;
}

void BM_CodexDiffFilterText(benchmark::State& state) {
  run_stream_bench(state, plain_text_with_diffs(), std::nullopt, [] { return std::make_unique<UnifiedDiffFilter>(); });
}
BENCHMARK(BM_CodexDiffFilterText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexDiffFilterLongLine(benchmark::State& state) {
  constexpr std::size_t kPiece = 4096;  // what one read from the agent gives
  const std::string piece(kPiece, 'x');
  const std::size_t pieces = 32u * 1024 * 1024 / kPiece;
  for (auto _ : state) {
    UnifiedDiffFilter filter;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < pieces; ++i) shown += filter.feed(piece, false).size();
    shown += filter.feed("", true).size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pieces * kPiece));
}
BENCHMARK(BM_CodexDiffFilterLongLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace opforge::bench

BENCHMARK_MAIN();
