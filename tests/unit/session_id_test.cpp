/*
 * Checks extract_session_uuid on single output lines. It accepts UUIDs in a JSON id field or in
 * plain text, hyphenated or not and in braces or a urn prefix, and normalises them to lowercase
 * hyphenated form. It rejects malformed ones and null fields.
 */
#include <gtest/gtest.h>

#include "opforge/agents/stream/session_id.hpp"

namespace opforge {
namespace {

TEST(SessionId, FindsUuidInJsonFieldsOrPlainText) {
  const std::string expected = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const struct {
    const char* line;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"type":"thread.started","thread_id":"0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"})", expected},
      {"session id: 0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", expected},
      {"resume with {0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", expected},
      {"urn:uuid:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", expected},
      // The field wins over a different UUID elsewhere in the line.
      {R"({"note":"11111111-1111-1111-1111-111111111111","sessionId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})",
       expected},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", std::nullopt},  // one digit short
      {"0199a1b2-c3d47e5f-8a9b-0c1d2e3f4a5b", std::nullopt},  // misplaced hyphen
      {"", std::nullopt},
      {R"({"thread_id": null})", std::nullopt},
  };
  // Each line is also the failure message, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(extract_session_uuid(c.line), c.id) << c.line;
}

}  // namespace
}  // namespace opforge
