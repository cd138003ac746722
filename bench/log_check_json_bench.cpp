// What log-check does with an agent's result file, at sizes up to 10 MB:
// the repair of a fenced file with trailing commas (two parses, as a broken
// file costs), validation and rendering. Target: at least 100 MB/s, time
// linear in the size.
#include <benchmark/benchmark.h>

#include <string>

#include "opforge/core/json_text.hpp"
#include "opforge/results/json_repair.hpp"
#include "opforge/results/log_check_render.hpp"
#include "opforge/results/log_check_validation.hpp"

namespace {

// A fenced result whose check details add up to about `bytes`.
std::string agent_result(std::size_t bytes) {
  std::string text = "Here is the audit:\n```json\n{\"schema_version\": 1, \"overall\": \"FAIL\", \"failed_checks\": "
                     "\"check-4\", \"overview_detail\": \"Rounds regress.\", \"checks\": [\n";
  const std::string detail(2000, 'x');
  const char* ids[] = {"check-1", "check-2", "check-3", "check-4", "check-6", "check-7", "check-8", "check-9"};
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += std::string("  {\"id\": \"") + ids[i % 8] + "\", \"name\": \"round evidence\", \"result\": \"" +
            (i % 3 == 0 ? "fail" : "pass") + "\", \"detail\": \"round-" + std::to_string(i) + " " + detail + "\",},\n";
  }
  return text + "]}\n```\n";
}

void RepairValidateRender(benchmark::State& state) {
  const std::string text = agent_result(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    const auto data = opforge::repair_json(text);
    if (!data) state.SkipWithError("repair failed");
    benchmark::DoNotOptimize(opforge::validate_log_check_json(*data));
    benchmark::DoNotOptimize(opforge::render_log_check_markdown(*data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(RepairValidateRender)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
