/*
 * Checks the JSON text helpers: dumps with DumpOptions must print what Python's json.dumps prints,
 * and dumps_state_file gives two-space, unescaped output ending in a newline. parse_json refuses
 * out-of-range numbers and nesting past kDeepestJsonNesting by throwing ValueError, while
 * parse_json_or_discarded returns a discarded value for the same texts.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_depth.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {
namespace {

// One dumps input with its options and the exact text it must produce.
struct DumpCase {
  const char* input;
  DumpOptions options;
  const char* expected;
};

// Each helper starts from default DumpOptions and changes only the fields it names.
DumpOptions indent2() {
  DumpOptions o;
  o.indent = 2;
  return o;
}
DumpOptions compact_raw() {
  DumpOptions o;
  o.compact = true;
  o.ensure_ascii = false;
  return o;
}
DumpOptions sorted() {
  DumpOptions o;
  o.sort_keys = true;
  return o;
}

// The defaults match json.dumps: a space after separators, ASCII-only output with surrogate-pair
// escapes, floats keeping a trailing .0, and exponents written like 1e+16 and 1e-05.
TEST(JsonText, MatchesPythonDumps) {
  // Expected texts are what CPython 3.11 json.dumps prints for the same input.
  const DumpCase cases[] = {
      {R"({"b": 1, "a": [1, 2.5, null, true]})", {}, R"({"b": 1, "a": [1, 2.5, null, true]})"},
      {R"({"b": 1, "a": [1, {}], "c": []})", indent2(),
       "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}"},
      {R"({"b": "é", "a": 1})", compact_raw(), "{\"b\":\"é\",\"a\":1}"},
      {R"({"b": "é😀\u0001"})", {}, R"({"b": "\u00e9\ud83d\ude00\u0001"})"},
      {R"({"b": 1, "a": {"d": 1, "c": 2}})", sorted(), R"({"a": {"c": 2, "d": 1}, "b": 1})"},
      {R"([1.0, 1e-05, 1e16, 123.456, -0.0, 3])", {}, "[1.0, 1e-05, 1e+16, 123.456, -0.0, 3]"},
      {R"("tab\t quote\" slash\\ nl\n")", {}, R"("tab\t quote\" slash\\ nl\n")"},
  };
  for (const auto& c : cases) {
    // The input is parsed first, so keys print in input order unless sort_keys is set.
    EXPECT_EQ(dumps(Json::parse(c.input), c.options), c.expected) << c.input;
  }
}

TEST(JsonText, StateFilesKeepUnicodeAndEndWithNewline) {
  EXPECT_EQ(dumps_state_file(Json::parse(R"({"k": "ü"})")), "{\n  \"k\": \"ü\"\n}\n");
}

TEST(JsonText, ParseRefusesNumbersBeyondADoubleAndNestingBeyondTheLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    std::string text;
    const char* error;  // null: read
  } cases[] = {
      {R"({"a": [1e999]})", "number overflow parsing '1e999'"},
      {"-1e400", "number overflow parsing '-1e400'"},
      {"{broken", "syntax error"},
      {nested(kDeepestJsonNesting + 1), "nesting deeper than 256 levels"},
      {nested(60000), "nesting deeper than 256 levels"},
      {nested(kDeepestJsonNesting), nullptr},
      {"[1e-400]", nullptr},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"\\\"" + std::string(300, '[') + "\"]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), c.error != nullptr);
    if (c.error == nullptr) {
      // Accepted texts must print the same as the library's own parse, so parse_json changes only
      // what is refused and never the values read.
      EXPECT_EQ(dumps(parse_json(c.text), compact_raw()), dumps(Json::parse(c.text), compact_raw()));
      continue;
    }
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "read";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  // Instead of failing on a byte that is not valid UTF-8, dumps prints an escaped replacement
  // character.
  EXPECT_EQ(dumps(Json(std::string("a\xff"))), "\"a\\ufffd\"");
}

}  // namespace
}  // namespace opforge
