/*
 * Checks how a run skill's JSON payload becomes an AgentResult. return_code, stdout and stderr are
 * required, and the code may be an integer or integer text. stalled and session_id are optional,
 * and null counts as absent. Bad payloads get set messages and error classes.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/skills/run_payload.hpp"

namespace opforge {
namespace {

// Returns the message of the opforge Error the conversion throws, or "<converted>" when it
// succeeds, so a wrong expectation fails on a readable value instead of an uncaught exception.
std::string error_of(const Json& payload) {
  try {
    run_payload_to_result(payload);
  } catch (const Error& error) {
    return error.what();
  }
  return "<converted>";
}

TEST(RunPayload, ConvertsRequiredAndOptionalKeys) {
  // With no optional keys, stalled is false and session_id is empty, and the nonzero code 3 means
  // succeeded() is false.
  const AgentResult plain = run_payload_to_result(Json::parse(R"({"return_code": 3, "stdout": "out\n", "stderr": "err"})"));
  EXPECT_EQ(plain.return_code, 3);
  EXPECT_EQ(plain.stdout_text, "out\n");
  EXPECT_EQ(plain.stderr_text, "err");
  EXPECT_FALSE(plain.stalled);
  EXPECT_EQ(plain.session_id, std::nullopt);
  EXPECT_FALSE(plain.retryable_failure);
  EXPECT_FALSE(plain.succeeded());

  const AgentResult full = run_payload_to_result(
      Json::parse(R"({"return_code": "0", "stdout": "", "stderr": "", "stalled": true, "session_id": "s-42"})"));
  EXPECT_EQ(full.return_code, 0);
  EXPECT_TRUE(full.stalled);
  EXPECT_EQ(full.session_id, "s-42");
  EXPECT_FALSE(full.succeeded()) << "a stalled run never succeeds";

  const AgentResult nulls = run_payload_to_result(
      Json::parse(R"({"return_code": 0, "stdout": "", "stderr": "", "stalled": null, "session_id": null})"));
  EXPECT_FALSE(nulls.stalled);
  EXPECT_EQ(nulls.session_id, std::nullopt);
  EXPECT_TRUE(nulls.succeeded());
}

TEST(RunPayload, ReadsTheReturnCodeAsIntegerText) {
  // Text codes may carry surrounding whitespace and a leading sign. Below, "99999999999" is
  // refused, being larger than an int holds.
  const std::vector<std::pair<Json, int>> accepted{{0, 0}, {-9, -9}, {"124", 124}, {" 7\n", 7}, {"+2", 2}, {"-1", -1}};
  for (const auto& [code, want] : accepted) {
    Json payload{{"return_code", code}, {"stdout", ""}, {"stderr", ""}};
    EXPECT_EQ(run_payload_to_result(payload).return_code, want) << code.dump();
  }
  // Floats, booleans and null are refused even where a number could be read from them, as are
  // empty text and text holding two numbers.
  for (const Json& code : {Json("abc"), Json(""), Json(1.5), Json(true), Json(nullptr), Json("1 2"), Json("99999999999")}) {
    Json payload{{"return_code", code}, {"stdout", ""}, {"stderr", ""}};
    EXPECT_THROW(run_payload_to_result(payload), ValueError) << code.dump();
  }
}

TEST(RunPayload, NamesMissingKeysSorted) {
  // Missing keys are listed alphabetically whatever the payload's own key order, and optional keys
  // never count toward the list.
  EXPECT_EQ(error_of(Json::object()),
            "Run skill result payload is missing required keys: return_code, stderr, stdout");
  EXPECT_EQ(error_of(Json::parse(R"({"stderr": "", "session_id": "x"})")),
            "Run skill result payload is missing required keys: return_code, stdout");
  EXPECT_EQ(error_of(Json::parse(R"({"stdout": "", "return_code": 0})")),
            "Run skill result payload is missing required keys: stderr");
  // A payload that is not an object fails with TypeError, not the missing-keys error.
  EXPECT_THROW(run_payload_to_result(Json::array({0, "", ""})), TypeError);
}

}  // namespace
}  // namespace opforge
