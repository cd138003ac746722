/*
 * Tests JsonEventReader, which reads one line of JSON and keeps only chosen top-level members plus
 * chosen members of one nested object, using the nlohmann JSON library as the reference. Each test
 * builds a reader with make_reader, feeds lines through read or read_line, then queries top,
 * nested and has_nested. The tests pin down which lines count as an event and that acceptance
 * agrees with nlohmann::json::accept. They also check how kept values print and that nesting past
 * kDeepestJsonNesting makes a line text instead of JSON.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "opforge/core/json_depth.hpp"
#include "opforge/core/json_event_reader.hpp"

namespace opforge {
namespace {

// Keeps the top-level members type, n, list and obj, and keeps id, text and changes from the
// object under item; no line in these tests supplies obj, so top("obj") shows a wanted member that
// a line lacks.
JsonEventReader make_reader() { return JsonEventReader({"type", "n", "list", "obj"}, "item", {"id", "text", "changes"}); }

// Maps an absent member to a marker string, so one EXPECT_EQ checks both presence and text without
// dereferencing null.
std::string text_of(const EventValue* value) { return value == nullptr ? "<absent>" : event_value_text(*value); }

TEST(JsonEventReader, KeepsTheWantedMembersAndSkipsTheRest) {
  JsonEventReader reader = make_reader();
  // The skip member hides a type key deeper down that must not be taken for the top-level one, and
  // other under item must be dropped as well.
  ASSERT_TRUE(reader.read(
      R"({"type":"x","skip":{"deep":[1,{"type":"not me"}]},"n":-3,"list":[1,"two",{"k":null}],)"
      R"("item":{"id":7,"text":"hé","other":[1],"changes":[{"path":"a","kind":"add"}]}})"));
  EXPECT_EQ(text_of(reader.top("type")), "x");
  ASSERT_NE(reader.top("n"), nullptr);
  EXPECT_TRUE(reader.top("n")->is_integer());
  EXPECT_EQ(reader.top("n")->integer, -3);
  ASSERT_NE(reader.top("list"), nullptr);
  // A container member comes back as a whole Json value, compared here with a fresh parse of the
  // same text.
  EXPECT_EQ(reader.top("list")->container, Json::parse(R"([1,"two",{"k":null}])"));
  EXPECT_EQ(reader.top("obj"), nullptr);
  ASSERT_TRUE(reader.has_nested());
  // Integers show as their digits, and non-ASCII text comes back unchanged.
  EXPECT_EQ(text_of(reader.nested("id")), "7");
  EXPECT_EQ(text_of(reader.nested("text")), "hé");
  EXPECT_EQ(reader.nested("changes")->to_json(), Json::parse(R"([{"path":"a","kind":"add"}])"));
  // Asking for a member the reader does not keep is a fault of the caller.
  EXPECT_THROW((void)reader.top("skip"), std::logic_error);
}

TEST(JsonEventReader, OnlyOneWholeObjectIsAnEvent) {
  // Each round first reads a good line, so a refused line can be seen to clear the stored members
  // instead of leaving the previous ones.
  JsonEventReader reader = make_reader();
  // Arrays, bare scalars, a lone brace, two objects on one line, a missing value, an empty line, a
  // trailing comma and a string with invalid content are all refused by read.
  for (const char* line : {"[1]", "\"type\"", "3", "null", "{", R"({"type":"x"} {})", R"({"type":})", "",
                           R"({"type":"x",})", "{\"type\":\"\xff\"}"}) {
    ASSERT_TRUE(reader.read(R"({"type":"before"})"));
    EXPECT_FALSE(reader.read(line)) << line;
    EXPECT_EQ(reader.top("type"), nullptr) << "a refused line leaves nothing behind: " << line;
  }
}

// The reader must accept exactly what the JSON library accepts, or a line
// would read differently from one parsed fully.
TEST(JsonEventReader, AcceptsExactlyValidJson) {
  // Valid lines, both objects and other values, mixed with malformed syntax, bad escapes, broken
  // byte sequences, trailing content and edge-case numbers.
  const char* lines[] = {
      R"({"type":"command","return_code":-12,"duration_ms":1.5e3})",
      R"({"a":[1,{"b":[]},"x"],"type":"edit"} )",
      R"([1,2,{"type":"x"}])",
      R"("text")", "0", "-0.5E-2", "true", "null",
      R"({"k":"caf\u00e9 \ud83d\ude00 \" \\ \/ \n"})",
      "{\"k\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
      R"({"type":1,})", R"({"type":1)", R"({"type" 1})", R"({type:1})", R"([1,])", "01", "1.", "-", ".5", "1e",
      "tru", "nul", R"({"a":"\x"})", R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\u12g4"})",
      "{\"a\":\"tab\there\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xc0\xaf\"}",
      "{} {}", "[[[[]]]]", "[[[[]]]", R"({"a":1}x)", "\"unterminated",
      // Numbers beyond a double are refused; those below its smallest are not.
      R"({"n":1e400})", R"({"n":-1e400})", R"({"n":1e-400})",
      // A byte order mark only at the very start.
      "\xEF\xBB\xBF{\"type\":\"x\"}", " \xEF\xBB\xBF{}", "\xEF\xBB{}",
  };
  JsonEventReader reader = make_reader();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // Any result other than not_json counts as accepted, so a well-formed non-object value must
    // still be recognised as JSON to agree with accept.
    EXPECT_EQ(reader.read_line(line) != JsonLine::not_json, nlohmann::json::accept(line));
  }
  // Digits enough to pass a double, kept or skipped.
  const std::string huge = "1" + std::string(400, '0');
  // The same long number is refused both as a kept member and as a skipped one, so the skipping
  // path checks number range as well as syntax.
  for (const std::string& line : {R"({"n":)" + huge + "}", R"({"skipped":)" + huge + "}"}) {
    EXPECT_EQ(reader.read_line(line), JsonLine::not_json);
    EXPECT_FALSE(nlohmann::json::accept(line));
  }
}

TEST(JsonEventReader, TellsOtherValuesFromTextThatIsNotJson) {
  JsonEventReader reader = make_reader();
  // read_line tells three outcomes apart: object, other_value for well-formed values that are not
  // objects, and not_json.
  EXPECT_EQ(reader.read_line("\xEF\xBB\xBF{\"type\":\"x\"}"), JsonLine::object);
  EXPECT_EQ(text_of(reader.top("type")), "x");
  // A number too small for a double still reads, and to_json gives the same value the library
  // parses from that text.
  EXPECT_EQ(reader.read_line(R"({"n":-1e-400})"), JsonLine::object);
  EXPECT_EQ(reader.top("n")->to_json(), Json::parse("-1e-400"));
  // A non-object value stores no members, even when an array holds an object with a type key.
  for (const char* line : {"[1, {\"type\": \"x\"}]", "42", "\"type\"", "null"}) {
    EXPECT_EQ(reader.read_line(line), JsonLine::other_value) << line;
    EXPECT_EQ(reader.top("type"), nullptr) << line;
  }
  // A refused line is worded as the library words it.
  for (const char* line : {"{\"type\": ", "[1,]", R"({"n":1e400})", "{\"a\":\"\xc3\"}"}) {
    EXPECT_EQ(reader.read_line(line), JsonLine::not_json) << line;
    std::string library;
    try {
      // The parse result is held in an unused variable only so the call runs; its exception text
      // is the wording to match.
      [[maybe_unused]] const Json parsed = Json::parse(line);
    } catch (const Json::exception& error) {
      library = error.what();
    }
    // Each line here must make the library throw, or the comparison below would be against an
    // empty string.
    EXPECT_FALSE(library.empty()) << line;
    EXPECT_EQ(json_error_message(line), library) << line;
  }
}

TEST(JsonEventReader, MembersBelongToTheirOwnLine) {
  JsonEventReader reader = make_reader();
  ASSERT_TRUE(reader.read(R"({"type":"a","item":{"id":1,"text":"t"}})"));
  // The second line has neither type nor item, so the values from the first line must be gone.
  ASSERT_TRUE(reader.read(R"({"n":1})"));
  EXPECT_EQ(reader.top("type"), nullptr);
  EXPECT_FALSE(reader.has_nested());
  EXPECT_EQ(reader.nested("id"), nullptr);

  // A repeated key counts as a document would read it: the last one.
  ASSERT_TRUE(reader.read(R"({"type":"a","type":"b","item":{"id":1,"text":"t"},"item":{"id":2}})"));
  EXPECT_EQ(text_of(reader.top("type")), "b");
  EXPECT_EQ(text_of(reader.nested("id")), "2");
  // The last item lacks text, so the text from the earlier item does not carry over.
  EXPECT_EQ(reader.nested("text"), nullptr);
  // When the last item is an array, the earlier object item no longer counts and has_nested is
  // false.
  ASSERT_TRUE(reader.read(R"({"item":{"id":1},"item":[1]})"));
  EXPECT_FALSE(reader.has_nested());
}

TEST(JsonEventReader, ValuesShowAsPythonWouldPrintThem) {
  JsonEventReader reader = make_reader();
  const struct {
    const char* json;
    const char* shown;
  } cases[] = {{"null", "None"},   {"true", "True"},   {"false", "False"}, {"1.5", "1.5"},
               {"18446744073709551615", "18446744073709551615"},         {"\"s\"", "s"},
               {"[1, \"a\"]", "[1, \"a\"]"},           {"{\"k\": []}", "{\"k\": []}"}};
  // Each value sits under n and is checked as printed text and as a Json value; strings print
  // without quotes, containers print as JSON with a space after separators, and the largest 64-bit
  // unsigned integer keeps every digit.
  for (const auto& c : cases) {
    ASSERT_TRUE(reader.read(std::string(R"({"n":)") + c.json + "}")) << c.json;
    EXPECT_EQ(text_of(reader.top("n")), c.shown) << c.json;
    EXPECT_EQ(reader.top("n")->to_json(), Json::parse(c.json)) << c.json;
  }
}

TEST(JsonEventReader, NestingIsReadUpToTheLimitAndTextBeyondIt) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The line's own object is one level; its members may use all the others.
  const std::string deepest = nested(kDeepestJsonNesting - 1);
  JsonEventReader reader = make_reader();
  ASSERT_TRUE(reader.read(R"({"skipped":)" + deepest + R"(,"list":)" + deepest + R"(,"type":"after"})"));
  EXPECT_EQ(text_of(reader.top("type")), "after");
  // Following the first element of each array counts the kept levels; depth starts at 1 for the
  // outermost array, so the count equals the brackets written.
  const Json* inner = &reader.top("list")->container;
  std::size_t depth = 1;
  while (!inner->empty()) {
    inner = &inner->front();
    ++depth;
  }
  EXPECT_EQ(depth, kDeepestJsonNesting - 1);

  // One level more, kept or skipped, and the line is text: copying or
  // printing what an agent nested 100,000 deep would overflow the stack.
  for (const std::size_t depth : {kDeepestJsonNesting, std::size_t{100000}}) {
    for (const char* key : {"list", "skipped"}) {
      // The line is an object holding depth brackets, which with depth equal to
      // kDeepestJsonNesting goes one level past the limit.
      const std::string line = std::string(R"({")") + key + R"(":)" + nested(depth) + "}";
      EXPECT_EQ(reader.read_line(line), JsonLine::not_json) << key << " " << depth;
      // The message names 256, so this check holds only while kDeepestJsonNesting is 256.
      EXPECT_EQ(json_error_message(line), "nesting deeper than 256 levels") << key << " " << depth;
    }
  }
}

}  // namespace
}  // namespace opforge
