/*
 * Converts test and bench modes to and from their texts through two constant EnumTexts tables;
 * find gives nothing for an unknown text, while parse throws ValueError for it.
 */
#include "opforge/core/harness_modes.hpp"

#include "opforge/core/enum_text.hpp"

namespace opforge {
namespace {

// The label "test mode" appears in parse errors, as in "unknown test mode: x"; a new mode needs
// both a table entry and a larger count in the template argument.
constexpr EnumTexts<TestMode, 2> kTestModes{
    "test mode", {{{TestMode::standalone, "standalone"}, {TestMode::differential, "differential"}}}};

constexpr EnumTexts<BenchMode, 3> kBenchModes{"bench mode",
                                              {{{BenchMode::torch_npu_profiler, "torch-npu-profiler"},
                                                {BenchMode::msprof, "msprof"},
                                                {BenchMode::perf_counter, "perf-counter"}}}};

}  // namespace

std::string_view test_mode_text(TestMode mode) { return kTestModes.text(mode); }
std::optional<TestMode> test_mode_from_text(std::string_view text) { return kTestModes.find(text); }
TestMode parse_test_mode(std::string_view text) { return kTestModes.parse(text); }

std::string_view bench_mode_text(BenchMode mode) { return kBenchModes.text(mode); }
BenchMode parse_bench_mode(std::string_view text) { return kBenchModes.parse(text); }

}  // namespace opforge
