/*
 * Checks the one-line message format used with a skill host. host_line turns a Json message into a
 * single newline-terminated line, and parse_host_line reads it back. The round trip must keep
 * file-name bytes and member order exactly, and parsing throws ValueError on text it cannot read.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/skills/host_line.hpp"

namespace opforge {
namespace {

TEST(SkillHostLine, RawBytesOfFileNamesTravelBothWaysUnchanged) {
  const std::string cases[] = {
      "/w/plain/perf.txt",
      "/w/ws-\xff\xfe/perf.txt",          // not UTF-8
      "/w/\xc3\xa9t\xc3\xa9/perf.txt",    // UTF-8
      "/w/\xed\xa0\x80/x",                // an encoded surrogate is not UTF-8 either
      "\xf4\x8f\xbe\x80 \xf4\x8f\xbd\xbf \xf4\x8f\xbf\xbf",  // the code points standing in for raw bytes
      "\xf4\x8f\xbe\x80\x80",
  };
  for (const std::string& path : cases) {
    // The path is used as a value, as an object key and as an array element, so keys and nested
    // strings must all come back byte for byte.
    Json message = Json::object({{"id", 1}, {"value", path}, {path, Json::array({path})}});
    const std::string line = host_line(message);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(parse_host_line(line), message) << line;
  }
}

TEST(SkillHostLine, KeepsMemberOrderAndRejectsBrokenText) {
  const Json reply = parse_host_line(R"({"id": 3, "ok": true, "value": {"b": 1.5, "a": [null, false, -2, "x"]}})");
  EXPECT_EQ(reply.dump(), R"({"id":3,"ok":true,"value":{"b":1.5,"a":[null,false,-2,"x"]}})");
  // Covers an unterminated object, an empty line and a raw byte where a value should be.
  for (const char* broken : {"{\"id\": 1", "", "{\"a\": \xff}"}) {
    EXPECT_THROW(parse_host_line(broken), ValueError) << broken;
  }
}

}  // namespace
}  // namespace opforge
