// Throughput of the Claude stream-json filter on the recorded streams, with
// and without a trace file. Targets: 50 MB/s without, 20 MB/s with a trace.
//
//   cmake -S . -B build -DOPFORGE_BUILD_BENCHMARKS=ON && cmake --build build -j2 --target claude_stream_bench
//   build/bench/claude_stream_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "opforge/agents/claude_event_stream.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

std::string read_fixture(const char* name) {
  std::ifstream in(fs::path(OPFORGE_SOURCE_DIR) / "tests/fixtures/fake-agent" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The recorded streams repeated to about 16 MB, every copy with tool ids of
// its own so that the trace really gets every event (repeated ids would be
// written once).
const std::string& recorded_stream() {
  static const std::string stream = [] {
    const std::string one = read_fixture("claude-stream-json.stdout") +
                            read_fixture("claude-stream-json-thinking-failcmd.stdout");
    std::string repeated;
    for (std::size_t copy = 0; repeated.size() < 16u * 1024 * 1024; ++copy) {
      const std::string prefix = "toolu_" + std::to_string(copy) + "_";
      std::size_t start = 0;
      for (std::size_t at = one.find("toolu_"); at != std::string::npos; at = one.find("toolu_", start)) {
        repeated.append(one, start, at - start);
        repeated += prefix;
        start = at + 6;
      }
      repeated.append(one, start, std::string::npos);
    }
    return repeated;
  }();
  return stream;
}

void feed_in_chunks(ClaudeJsonOutputFilter& filter, const std::string& stream) {
  constexpr std::size_t kChunk = 4096;  // what one read from the agent gives
  std::size_t shown = 0;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    shown += filter.feed(std::string_view(stream).substr(at, kChunk), false).size();
  }
  shown += filter.feed("", true).size();
  benchmark::DoNotOptimize(shown);
}

const EnvironmentMap kEnvironment = {{kShowOutputThinkingVariable, "full"}};

void BM_ClaudeStreamWithoutTrace(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  for (auto _ : state) {
    ClaudeJsonOutputFilter filter(std::nullopt, kEnvironment, "bench");
    feed_in_chunks(filter, stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ClaudeStreamWithoutTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaudeStreamWithTrace(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const fs::path trace = fs::temp_directory_path() / ("opforge-claude-bench-trace-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove(trace);
    ClaudeJsonOutputFilter filter(trace, kEnvironment, "bench");
    feed_in_chunks(filter, stream);
  }
  fs::remove(trace);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ClaudeStreamWithTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace opforge

BENCHMARK_MAIN();
