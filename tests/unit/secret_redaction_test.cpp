#include "opforge/core/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opforge {
namespace {

constexpr std::size_t kLimit = 4000;
const std::string kKey = "sk-test-5ecret-Key-0042";

// The tail kept of a child's error output, fed in pieces of every size a
// read may give: a key across the cut or across two reads never leaves a
// part of itself.
TEST(RedactedTail, TheKeyIsRedactedBeforeTheCut) {
  struct Case {
    const char* name;
    std::string stream;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"key straddling the cut", kKey + std::string(3990, 'a'), "***" + std::string(3990, 'a')},
      {"key inside the tail", std::string(5000, 'b') + kKey + std::string(100, 'c'),
       std::string(3897, 'b') + "***" + std::string(100, 'c')},
      {"key cut off whole", kKey + std::string(5000, 'd'), std::string(4000, 'd')},
      {"two keys back to back at the end", std::string(10, 'e') + kKey + kKey, std::string(10, 'e') + "******"},
  };
  const Redactor redact(kKey);
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kKey.size() - 1, std::size_t{4096}, c.stream.size()}) {
      RedactedTail tail(redact, kLimit);
      for (std::size_t at = 0; at < c.stream.size(); at += piece) tail.append(std::string_view(c.stream).substr(at, piece));
      EXPECT_EQ(tail.text(), c.tail) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace opforge
