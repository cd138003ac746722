/*
 * Checks that each mode enum converts to its command-line spelling and parses back from it, and
 * that misspelled text is refused. expect_texts drives both directions from one table per enum, so
 * a member with no table row is not covered here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/harness_modes.hpp"
#include "opforge/core/optimize_modes.hpp"

namespace opforge {
namespace {

// Each member's text is what the command line offers and the bundle scripts
// read, so a wrong or swapped spelling reaches agents and harnesses.
template <typename Enum, typename ToText, typename Parse>
void expect_texts(const std::vector<std::pair<Enum, std::string>>& table, ToText to_text, Parse parse) {
  // Both directions are checked for each row, so a swapped pair of spellings fails even though
  // every text still parses to some member.
  for (const auto& [member, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(member), text);
    EXPECT_EQ(parse(text), member);
  }
}

TEST(ModeTextsTest, EveryMemberHasItsCommandLineSpelling) {
  expect_texts<TestMode>({{TestMode::standalone, "standalone"}, {TestMode::differential, "differential"}},
                         test_mode_text, parse_test_mode);
  expect_texts<BenchMode>({{BenchMode::torch_npu_profiler, "torch-npu-profiler"},
                           {BenchMode::msprof, "msprof"},
                           {BenchMode::perf_counter, "perf-counter"}},
                          bench_mode_text, parse_bench_mode);
  expect_texts<RoundMode>({{RoundMode::checked, "checked"}, {RoundMode::supervised, "supervised"}},
                          round_mode_text, parse_round_mode);
  // The member carries a trailing underscore because operator is a C++ keyword; its text has none.
  expect_texts<OptimizeTarget>({{OptimizeTarget::kernel, "kernel"}, {OptimizeTarget::operator_, "operator"}},
                               optimize_target_text, parse_optimize_target);
}

TEST(ModeTextsTest, UnknownTextIsRefusedByName) {
  // test_mode_from_text returns an empty optional for unknown text and matches case exactly, while
  // the parse functions throw ValueError.
  EXPECT_EQ(test_mode_from_text("Standalone"), std::nullopt);
  try {
    // An underscore in place of a hyphen is refused, and the message quotes the text as given.
    static_cast<void>(parse_bench_mode("perf_counter"));
    ADD_FAILURE() << "an unknown bench mode was accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "unknown bench mode: perf_counter");
  }
  EXPECT_THROW(static_cast<void>(parse_optimize_target("operator_")), ValueError);
}

}  // namespace
}  // namespace opforge
