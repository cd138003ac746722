/*
 * Checks that python_repr and python_str spell values as Python's repr() and str() would: quote
 * choice and escapes for strings, None/True/False for scalars, and containers written as JSON.
 */
#include <gtest/gtest.h>

#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

TEST(PythonRepr, QuotesAndEscapesAsPythonDoes) {
  // Double quotes are chosen only when the text holds a single quote and no double quote; control
  // bytes become \xNN, while non-ASCII UTF-8 stays raw.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "'abc'"},
      {"it's", R"("it's")"},
      {R"(it's "x")", R"('it\'s "x"')"},
      {"a\\b\n\r\t", R"('a\\b\n\r\t')"},
      {std::string_view("\0\x1f\x7f", 3), R"('\x00\x1f\x7f')"},
      {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(python_repr(value), expected) << value;
}

TEST(PythonStr, ScalarsReadAsPythonAndTheRestAsJson) {
  const std::pair<Json, std::string_view> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-7, "-7"},
      {1.5, "1.5"},
      {Json::parse(R"({"a": [1, "\u00e9"]})"), R"({"a": [1, "\u00e9"]})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(python_str(value), expected) << value.dump();
  EXPECT_EQ(python_str(Json::array({"\xc3\xa9"}), {.indent = std::nullopt, .compact = false, .ensure_ascii = false, .sort_keys = false}), "[\"\xc3\xa9\"]");
}

}  // namespace
}  // namespace opforge
