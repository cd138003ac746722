/*
 * Checks that with_visible_controls makes control characters printable and keeps all other bytes.
 */
#include "opforge/core/visible_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opforge {
namespace {

TEST(VisibleControls, ControlsAreShownAndEverythingElseKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, tab\tand line feed\n", "plain text, tab\tand line feed\n"},
      {std::string("nul\0bell\aesc\x1b[2Jcr\rdel\x7f", 23), "nul^@bell^Gesc^[[2Jcr^Mdel^?"},
      {"\x1f\x01", "^_^A"},
      // U+009B (CSI) and U+0085 are C1 controls; U+00A2 and U+00E9 are letters.
      {"csi\xc2\x9bm nel\xc2\x85 cent\xc2\xa2 \xc3\xa9t\xc3\xa9", "csi\\u009bm nel\\u0085 cent\xc2\xa2 \xc3\xa9t\xc3\xa9"},
      {"lead byte at the end \xc2", "lead byte at the end \xc2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(with_visible_controls(text), shown) << text;
}

}  // namespace
}  // namespace opforge
