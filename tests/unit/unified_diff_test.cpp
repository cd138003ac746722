#include "opforge/agents/stream/unified_diff.hpp"

#include "opforge/agents/stream/stream_line_cutter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace opforge {
namespace {

std::string filter_all(const std::string& text) {
  UnifiedDiffFilter filter;
  std::string shown = filter.feed(text, false);
  return shown + filter.feed("", true);
}

struct FilterCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(UnifiedDiffFilterTest, DropsDiffsAndKeepsOtherLines) {
  const std::vector<FilterCase> cases = {
      {"missing old count, two new lines", "@@ -3 +3,2 @@\n-old\n+new one\n+new two\nDone.\n",
       "Done.\n"},
      {"line beyond the announced counts ends the diff", "@@ -1,1 +1,1 @@\n-a\n+b\n+not hunk\nnext\n",
       "+not hunk\nnext\n"},
      {"git diff with metadata and two hunks",
       "Applied the patch:\n"
       "diff --git a/op.py b/op.py\nindex 83db48f..bf269f4 100644\n--- a/op.py\n+++ b/op.py\n"
       "@@ -1,2 +1,2 @@\n def f():\n-    return 1\n+    return 2\n"
       "@@ -10 +10,0 @@\n-gone\n\\ No newline at end of file\n"
       "diff --git a/new.md b/new.md\nnew file mode 100644\n--- /dev/null\n+++ b/new.md\n"
       "@@ -0,0 +1 @@ section title\n+hello\n"
       "All tests pass.\n",
       "Applied the patch:\nAll tests pass.\n"},
      {"text that only looks like diff lines", "--- a heading rule\n+ bullet\n- item\n@@ not a hunk @@\n",
       "--- a heading rule\n+ bullet\n- item\n@@ not a hunk @@\n"},
      {"line after a completed hunk", "@@ -1,1 +1,2 @@\n kept\n+added\n context after\n",
       " context after\n"},
      {"empty line ends a hunk", "@@ -1,2 +1,2 @@\n a\n\nb\n", "\nb\n"},
      {"carriage returns kept on passed lines", "one\r\n@@ -1 +1 @@\r\n-x\r\n+y\r\ntwo\r\n",
       "one\r\ntwo\r\n"},
      {"partial last line", "@@ -1 +1 @@\n-x\n+y\ntail without newline", "tail without newline"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(filter_all(test.input), test.expected) << test.name;
  }
}

TEST(UnifiedDiffFilterTest, ChunkBoundariesDoNotMatter) {
  const std::string input =
      "Start\n@@ -1,2 +1,2 @@\n a\n-b\n+c\nmiddle ✓ text\ndiff --git a/x b/x\n--- a/x\n+++ b/x\n"
      "@@ -1 +1 @@\n-x\n+y\nend without newline";
  const std::string whole = filter_all(input);
  EXPECT_EQ(whole, "Start\nmiddle ✓ text\nend without newline");
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    for (std::size_t second = cut; second <= input.size(); second += 7) {
      UnifiedDiffFilter filter;
      std::string shown = filter.feed(std::string_view(input).substr(0, cut), false);
      shown += filter.feed(std::string_view(input).substr(cut, second - cut), false);
      shown += filter.feed(std::string_view(input).substr(second), false);
      shown += filter.feed("", true);
      ASSERT_EQ(shown, whole) << "cuts at " << cut << " and " << second;
    }
  }
}

// A line without a line feed, read 4 KB at a time: each read costs the same
// however long the line already is, and the line passes through once it is
// too long to hold. Searching the whole held text on every read takes about
// half a minute for these 64 MB.
TEST(UnifiedDiffFilterTest, AnEndlessLineCostsLinearTimeAndIsNotHeld) {
  const std::string piece(4096, 'x');
  constexpr std::size_t kPieces = 16 * 1024;
  UnifiedDiffFilter filter;
  std::size_t shown = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPieces; ++i) {
    shown += filter.feed(piece, false).size();
    if (i == 2 * StreamLineCutter::kLongestHeldLine / piece.size()) {
      EXPECT_GE(shown, StreamLineCutter::kLongestHeldLine) << "the line is held whole";
    }
  }
  shown += filter.feed("", true).size();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(shown, kPieces * piece.size());
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << "time grows faster than the line";
}

TEST(MakeUnifiedDiffTest, GroupsChangesWithThreeLinesOfContext) {
  std::string before;
  for (int i = 1; i <= 20; ++i) before += "line " + std::to_string(i) + "\n";
  std::string after;
  for (int i = 1; i <= 20; ++i) {
    if (i == 2) {
      after += "line two\n";
    } else if (i == 17) {
      after += "line seventeen\n";
    } else {
      after += "line " + std::to_string(i) + "\n";
    }
    if (i == 10) after += "inserted\n";
  }
  // Two changes eight lines apart make two hunks; six lines apart, one.
  EXPECT_EQ(make_unified_diff(before, after, "a/op.py", "b/op.py"),
            "--- a/op.py\n+++ b/op.py\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+line two\n line 3\n"
            " line 4\n line 5\n@@ -8,13 +8,14 @@\n line 8\n line 9\n line 10\n+inserted\n line 11\n"
            " line 12\n line 13\n line 14\n line 15\n line 16\n-line 17\n+line seventeen\n line 18\n"
            " line 19\n line 20\n");
  EXPECT_EQ(make_unified_diff("", "new\n", "old", "new"), "--- old\n+++ new\n@@ -0,0 +1 @@\n+new\n");
  EXPECT_EQ(make_unified_diff("same\n", "same\n", "old", "new"), "");
}

TEST(MakeUnifiedDiffTest, MarksAMissingFinalLineFeedAndIsStrippedByTheFilter) {
  const std::string diff = make_unified_diff("a\nb", "a\nc\n", "old", "new");
  EXPECT_EQ(diff,
            "--- old\n+++ new\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n");
  EXPECT_EQ(filter_all("before\ndiff --git a/old b/new\n" + diff + "after\n"), "before\nafter\n");
}

}  // namespace
}  // namespace opforge
