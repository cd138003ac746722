// Throughput of the Codex JSON stream filter on a recorded stream, with and
// without a trace file. Targets: 50 MB/s without, 20 MB/s with a trace.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && make -C build codex_stream_bench
//   build/bench/codex_stream_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "opforge/agents/codex_event_stream.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The recorded streams repeated to about 16 MB. Each repetition gets its own
// tool ids, as a long run has, so every trace event is really written rather
// than dropped as a duplicate.
const std::string& recorded_stream() {
  static const std::string stream = [] {
    std::string one;
    for (const char* name : {"codex-exec-json.stdout", "codex-exec-json-failcmd.stdout",
                             "codex-generic-tools.stdout"}) {
      std::ifstream in(fs::path(OPFORGE_SOURCE_DIR) / "tests/fixtures/fake-agent" / name,
                       std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      one += text.str();
    }
    std::string repeated;
    for (int round = 0; repeated.size() < 16u * 1024 * 1024; ++round) {
      const std::string tag = std::to_string(round) + "_";
      repeated += replace_all(replace_all(one, ":\"item_", ":\"item_" + tag), ":\"call_", ":\"call_" + tag);
    }
    return repeated;
  }();
  return stream;
}

void feed_in_chunks(CodexJsonOutputFilter& filter, const std::string& stream) {
  constexpr std::size_t kChunk = 4096;  // what one read from the agent gives
  std::size_t shown = 0;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    shown += filter.feed(std::string_view(stream).substr(at, kChunk), false).size();
  }
  shown += filter.feed("", true).size();
  benchmark::DoNotOptimize(shown);
}

void BM_CodexStreamWithoutTrace(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  for (auto _ : state) {
    CodexJsonOutputFilter filter(std::nullopt, "bench", "/ws");
    feed_in_chunks(filter, stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_CodexStreamWithoutTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodexStreamWithTrace(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const fs::path trace = fs::temp_directory_path() / ("opforge-bench-trace-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove(trace);
    CodexJsonOutputFilter filter(trace, "bench", "/ws");
    feed_in_chunks(filter, stream);
  }
  fs::remove(trace);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_CodexStreamWithTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace opforge

BENCHMARK_MAIN();
