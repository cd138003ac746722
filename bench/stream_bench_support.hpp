#pragma once
// What the stream filter benchmarks share: the recorded agent streams from
// the fake agent's fixtures, repeated to about 16 MB, fed to a filter in the
// chunks one read from the agent gives.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "opforge/process/output_filter.hpp"

namespace opforge::bench {

namespace fs = std::filesystem;

inline std::string read_fixture(const char* name) {
  std::ifstream in(fs::path(OPFORGE_SOURCE_DIR) / "tests/fixtures/fake-agent" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `one` repeated to about 16 MB. In copy n every id marker becomes
// "<marker>n_", so each copy's tools have ids of their own, as a long run's
// have, and a trace really gets every event (repeated ids are written once).
inline std::string repeated_with_own_ids(const std::string& one, std::initializer_list<std::string_view> id_markers) {
  std::string repeated;
  for (int copy = 0; repeated.size() < 16u * 1024 * 1024; ++copy) {
    std::string this_copy = one;
    for (std::string_view marker : id_markers) {
      this_copy = replace_all(std::move(this_copy), marker, std::string(marker) + std::to_string(copy) + "_");
    }
    repeated += this_copy;
  }
  return repeated;
}

// A trace file of this process's own in the temporary folder.
inline fs::path bench_trace_path(const std::string& label) {
  return fs::temp_directory_path() / ("opforge-" + label + "-bench-trace-" + std::to_string(::getpid()));
}

// Feeds the whole stream in 4 KB chunks, then flushes, with a fresh filter
// per iteration, and counts the stream's bytes as processed. `make_filter`
// returns the filter by value.
template <typename MakeFilter>
void run_stream_bench(benchmark::State& state, const std::string& stream, const std::optional<fs::path>& trace,
                      MakeFilter make_filter) {
  constexpr std::size_t kChunk = 4096;  // what one read from the agent gives
  for (auto _ : state) {
    if (trace) fs::remove(*trace);
    auto filter = make_filter();
    std::size_t shown = 0;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      shown += filter->feed(std::string_view(stream).substr(at, kChunk), false).size();
    }
    shown += filter->feed("", true).size();
    benchmark::DoNotOptimize(shown);
  }
  if (trace) fs::remove(*trace);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}

}  // namespace opforge::bench
