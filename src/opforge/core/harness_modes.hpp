#pragma once
// How a generated harness checks and measures an operator: the test mode
// (standalone or against the original operator) and the bench mode (which
// profiler measures it). Texts are the command-line and harness spellings.
#include <optional>
#include <string_view>

namespace opforge {

enum class TestMode { standalone, differential };

enum class BenchMode { torch_npu_profiler, msprof, perf_counter };

std::string_view test_mode_text(TestMode mode);
std::optional<TestMode> test_mode_from_text(std::string_view text);
// A text the parser already restricted; ValueError for anything else.
TestMode parse_test_mode(std::string_view text);

std::string_view bench_mode_text(BenchMode mode);
BenchMode parse_bench_mode(std::string_view text);

}  // namespace opforge
