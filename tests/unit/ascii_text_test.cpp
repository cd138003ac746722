/*
 * Checks trim_blanks and its leading and trailing forms against one table, where each row gives
 * the input, the bytes to strip and the three expected results.
 */
#include <gtest/gtest.h>

#include "opforge/core/ascii_text.hpp"

namespace opforge {
namespace {

TEST(AsciiText, TrimsOnlyTheNamedBlanksAtEitherEnd) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view both, leading, trailing;
  };
  const Case cases[] = {
      {" \t\v a b\f\r\n", kAsciiBlanks, "a b", "a b\f\r\n", " \t\v a b"},
      {" \f\n\t", kAsciiBlanks, "", "", ""},
      {"", kAsciiBlanks, "", "", ""},
      {"x", kAsciiBlanks, "x", "x", "x"},
      // A narrower set keeps what it does not name, and bytes past ASCII are never blanks.
      {"\f 7 \v", " \t\r\n", "\f 7 \v", "\f 7 \v", "\f 7 \v"},
      {"\r\nline\r\n", "\r\n", "line", "line\r\n", "\r\nline"},
      {"\xc2\xa0x\xc2\xa0", kAsciiBlanks, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  // Each row goes through all three trims; streaming c.text into a failure message names the row
  // that broke.
  for (const Case& c : cases) {
    EXPECT_EQ(trim_blanks(c.text, c.blanks), c.both) << c.text;
    EXPECT_EQ(trim_leading_blanks(c.text, c.blanks), c.leading) << c.text;
    EXPECT_EQ(trim_trailing_blanks(c.text, c.blanks), c.trailing) << c.text;
  }
}

}  // namespace
}  // namespace opforge
