#include <gtest/gtest.h>

#include "opforge/agents/stream/stream_text.hpp"

namespace opforge {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(StreamText, OneLineExcerpt) {
  EXPECT_EQ(one_line_excerpt("  a\r\nb\t\t c \u00a0 d  "), "a b c d");
  EXPECT_EQ(one_line_excerpt(""), "");
  // 984 x, a blank, then more: the cut lands on the blank, which is dropped.
  EXPECT_EQ(one_line_excerpt(repeat("x", 984) + " " + repeat("y", 100)),
            repeat("x", 984) + " ... <truncated>");
  EXPECT_EQ(one_line_excerpt(repeat("x", 1000)), repeat("x", 1000));
  // Limits count characters: two-byte characters are not cut in half.
  EXPECT_EQ(one_line_excerpt(repeat("é", 1001)), repeat("é", 985) + " ... <truncated>");
  EXPECT_EQ(one_line_excerpt("abcdef", 10), "abcdef");
  EXPECT_EQ(one_line_excerpt("abcdefghijklmnopq", 12), "a ... <truncated>");
}

TEST(StreamText, OutputExcerptLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(output_excerpt_lines("", "stdout"), Lines{});
  EXPECT_EQ(output_excerpt_lines(" \n\n", "stdout"), Lines{});
  EXPECT_EQ(output_excerpt_lines("one line\n", "stdout"), Lines{"  stdout: one line"});
  EXPECT_EQ(output_excerpt_lines("a\r\n  b\rc\n\n", "stderr"),
            (Lines{"  stderr excerpt:", "    a", "      b", "    c"}));
  const Lines long_output = output_excerpt_lines(repeat("ü", 2100) + "\nend", "stdout");
  ASSERT_EQ(long_output.size(), 3U);
  EXPECT_TRUE(long_output[1] == "    " + repeat("ü", 1985)) << char_count(long_output[1]);
  EXPECT_EQ(long_output[2], "    <truncated>");
}

TEST(StreamText, TraceExcerptAndCommandSummary) {
  EXPECT_EQ(trace_output_excerpt(repeat("ü", 2000)), repeat("ü", 2000));
  EXPECT_EQ(trace_output_excerpt(repeat("ü", 2001)), repeat("ü", 2000) + "\n<truncated>");
  EXPECT_EQ(trace_output_excerpt(" keep \r\n as is "), " keep \r\n as is ");
  EXPECT_EQ(command_summary("a\r\nb"), "a  b");
  EXPECT_EQ(command_summary(repeat("c", 200)), repeat("c", 200));
  EXPECT_EQ(command_summary(repeat("c", 201)), repeat("c", 200) + "\n<truncated>");
}

TEST(StreamText, StripsWhitespaceCharactersNotBytes) {
  const struct {
    std::string text;
    std::string stripped;
  } cases[] = {
      {"a \u3000\u00a0\u2028\t\n", "a"},  // ideographic and no-break spaces are space
      {" \u3000", ""},
      {"\u00e9 ", "\u00e9"},
      {"x\U0001F600 ", "x\U0001F600"},
      {"a\xe3\x80", "a\xe3\x80"},                 // a cut-off sequence is not space
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},  // nor are stray continuation bytes
      {"a\xff\xe3\x80\x80", "a\xff"},             // a bad byte before a real space
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},     // a space followed by a stray byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rstrip_text(c.text), c.stripped) << c.text;
    EXPECT_EQ(strip_text(" " + c.text), c.stripped) << c.text;
  }
}

TEST(StreamText, Blocks) {
  EXPECT_EQ(render_block({"[tool:start] exec x", "  command: ls  "}), "[tool:start] exec x\n  command: ls\n\n");
  EXPECT_EQ(render_block({"text\n\n"}), "text\n\n");
}

}  // namespace
}  // namespace opforge
