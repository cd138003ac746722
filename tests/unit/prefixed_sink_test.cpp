/*
 * Tests PrefixedSink, which wraps another sink and starts each output line with a prefix. The
 * cases cover line boundaries split across write calls, carriage returns, CRLF and empty writes,
 * forwarding of the terminal flag, and four threads sharing one console and one mutex.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "opforge/core/prefixed_sink.hpp"

namespace opforge {
namespace {

TEST(PrefixedSinkTest, PrefixesEveryLineAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // The expected texts show that the prefix goes out when a line's first byte arrives, not at its
  // newline. "tail" without a newline still gets one, while an empty piece adds nothing; in crlf,
  // only the \n starts a new line.
  const std::vector<Case> cases = {
      {"whole_lines", {"one\ntwo\n"}, "[relu] one\n[relu] two\n"},
      {"line_in_pieces", {"hel", "lo\nwor", "ld\n", "tail"}, "[relu] hello\n[relu] world\n[relu] tail"},
      {"empty_lines", {"\n", "\n"}, "[relu] \n[relu] \n"},
      // A carriage return rewrites the current line; it starts no new prefixed line.
      {"carriage_returns", {"10%\r", "20%\r", "done\n"}, "[relu] 10%\r20%\rdone\n"},
      {"crlf", {"a\r\nb\r\n"}, "[relu] a\r\n[relu] b\r\n"},
      {"empty_piece_writes_nothing", {"", "x", "", "\n"}, "[relu] x\n"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    StringSink inner;
    // batch_line_prefix("relu") gives "[relu] ", as the expected strings show. Each case gets a
    // fresh sink and mutex, so no partial line carries over between cases.
    PrefixedSink sink(inner, batch_line_prefix("relu"), std::make_shared<std::mutex>());
    for (const auto& piece : item.pieces) sink.write(piece);
    EXPECT_EQ(inner.text(), item.expected);
  }
}

TEST(PrefixedSinkTest, ForwardsTerminalQuestion) {
  auto lock = std::make_shared<std::mutex>();
  StringSink terminal(true);
  StringSink plain(false);
  // is_terminal is answered from the wrapped sink, so wrapping does not hide a terminal from
  // callers that check it.
  EXPECT_TRUE(PrefixedSink(terminal, "[a] ", lock).is_terminal());
  EXPECT_FALSE(PrefixedSink(plain, "[a] ", lock).is_terminal());
}

// Several workspaces writing at once: each line stays whole and carries its
// own workspace's prefix.
TEST(PrefixedSinkTest, ConcurrentWorkspacesKeepLinesWhole) {
  StringSink console;
  // All four sinks get this same mutex, which the test relies on to keep each worker's lines whole
  // in the shared console.
  auto lock = std::make_shared<std::mutex>();
  constexpr int kWorkers = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < kWorkers; ++worker) {
    threads.emplace_back([&, worker] {
      PrefixedSink sink(console, batch_line_prefix("w" + std::to_string(worker)), lock);
      for (int line = 0; line < kLines; ++line) sink.write("w" + std::to_string(worker) + " line " + std::to_string(line) + "\n");
      // flush before the thread ends pushes out anything the sink still holds.
      sink.flush();
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(console.text());
  std::vector<int> next(kWorkers, 0);
  std::string line;
  int total = 0;
  // Each line must be exactly "[wN] wN line K" with K rising by one per worker, so a torn,
  // mislabelled or reordered line fails. line[2] is the digit after "[w", which works because
  // kWorkers is below 10.
  while (std::getline(lines, line)) {
    ++total;
    ASSERT_GE(line.size(), 6U) << line;
    const int worker = line[2] - '0';
    ASSERT_TRUE(worker >= 0 && worker < kWorkers) << line;
    const std::string label = "w" + std::to_string(worker);
    EXPECT_EQ(line, "[" + label + "] " + label + " line " + std::to_string(next[static_cast<std::size_t>(worker)]++));
  }
  // 4 × 300 = 1200 lines shows that none was lost or merged.
  EXPECT_EQ(total, kWorkers * kLines);
}

}  // namespace
}  // namespace opforge
