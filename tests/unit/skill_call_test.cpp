/*
 * Tests calling Python functions in skill scripts. Results come back as JSON, with a dataclass
 * becoming an object, and Python exceptions map to opforge error classes. Missing, unloadable,
 * crashing or overtime scripts give clear errors and leave later calls working. Output can be
 * captured, concurrent threads do not wait on each other, and a batch gives one reply per call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opforge/core/errors.hpp"
#include "opforge/skills/skill_call.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

class SkillCallTest : public ::testing::Test {
 protected:
  // ops.py imports its sibling helper.py, so the script's own folder must be importable. broken.py
  // raises while being imported.
  void SetUp() override {
    write_file(dir_ / "helper.py", "FACTOR = 3\n");
    write_file(dir_ / "ops.py", R"(import os, sys, time, dataclasses
import helper

@dataclasses.dataclass
class Record:
    name: str
    values: tuple

def scale(x):
    return x * helper.FACTOR

def record():
    return Record("r", (1, 2))

def fail(kind, message):
    raise {"value": ValueError, "missing": FileNotFoundError, "key": KeyError,
           "type": TypeError, "other": OSError}[kind](message)

def crash():
    os._exit(3)

def hang():
    time.sleep(60)

def chatty():
    print("to stdout")
    print("to stderr", file=sys.stderr)
    return "done"

def pid():
    return os.getpid()
)");
    write_file(dir_ / "broken.py", "raise RuntimeError('boom at import')\n");
  }

  fs::path script(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

TEST_F(SkillCallTest, CallsFunctionsWithSiblingImportsAndRecords) {
  // scale multiplies by helper.FACTOR: 14 * 3 = 42.
  EXPECT_EQ(call_skill_function(script("ops.py"), "scale", Json::array({14})), 42);
  const Json value = call_skill_function(script("ops.py"), "record");
  // Record("r", (1, 2)) arrives with its fields by name and the tuple as a JSON array.
  EXPECT_EQ(value, Json::parse(R"({"name": "r", "values": [1, 2]})"));
  EXPECT_TRUE(skill_has_function(script("ops.py"), "scale"));
  EXPECT_FALSE(skill_has_function(script("ops.py"), "absent"));
}

TEST_F(SkillCallTest, MapsPythonExceptionsToOurClasses) {
  // fail picks the exception class by kind and raises it with the given message. OSError arrives
  // as RuntimeError carrying the Python message unchanged.
  const auto call = [&](const char* kind) {
    call_skill_function(script("ops.py"), "fail", Json::array({kind, "why"}));
  };
  EXPECT_THROW(call("value"), ValueError);
  EXPECT_THROW(call("missing"), FileNotFoundError);
  EXPECT_THROW(call("key"), KeyError);
  EXPECT_THROW(call("type"), TypeError);
  try {
    call("other");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "why");
  }
}

TEST_F(SkillCallTest, ReportsMissingAndUnloadableScripts) {
  // An absent script is a FileNotFoundError and one that raises on import is a RuntimeError; both
  // messages end with the script path.
  const fs::path missing = script("nope.py");
  try {
    call_skill_function(missing, "x");
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "Skill script does not exist: " + missing.string());
  }
  try {
    call_skill_function(script("broken.py"), "x");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to load skill script: " + script("broken.py").string());
  }
}

TEST_F(SkillCallTest, CrashedOrHungHostGivesClearErrorAndNextCallWorks) {
  try {
    // os._exit(3) ends the Python process with no reply sent.
    call_skill_function(script("ops.py"), "crash");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("stopped unexpectedly"), std::string::npos) << error.what();
  }
  try {
    // hang sleeps 60 seconds, far past the half-second limit given here.
    call_skill_function(script("ops.py"), "hang", Json::array(), Seconds(0.5));
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("did not finish within"), std::string::npos) << error.what();
  }
  // After a crash and a timeout a new call still gets 1 * 3 = 3, so neither failure breaks later
  // calls.
  EXPECT_EQ(call_skill_function(script("ops.py"), "scale", Json::array({1})), 3);
}

TEST_F(SkillCallTest, CapturesOutputWhenAsked) {
  SkillCall call{script("ops.py"), "chatty"};
  // Each print reaches its own field with its newline, apart from the returned value.
  call.capture_output = true;
  const SkillReply reply = call_skill(call);
  EXPECT_EQ(reply.value, "done");
  EXPECT_EQ(reply.stdout_text, "to stdout\n");
  EXPECT_EQ(reply.stderr_text, "to stderr\n");
}

TEST_F(SkillCallTest, ParallelCallersUseSeparateHosts) {
  // A long call in one thread must not hold up a short call in another: the
  // short one finishes while the long one is still hanging. (A generous hang,
  // so a loaded machine's slow interpreter start cannot fake a failure.)
  std::atomic<bool> slow_finished{false};
  std::thread slow([&] {
    EXPECT_THROW(call_skill_function(script("ops.py"), "hang", Json::array(), Seconds(6)), RuntimeError);
    slow_finished = true;
  });
  // The 200 ms pause lets the slow thread start its hang before the short call runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call_skill_function(script("ops.py"), "scale", Json::array({2})), 6);
  // slow_finished still being false shows the short call ended inside the long call's six-second
  // window.
  EXPECT_FALSE(slow_finished);
  slow.join();
}

TEST_F(SkillCallTest, BatchReturnsOneReplyPerCall) {
  const auto replies = call_skill_batch({SkillCall{script("ops.py"), "scale", Json::array({1})},
                                         SkillCall{script("ops.py"), "fail", Json::array({"value", "bad"})}});
  ASSERT_EQ(replies.size(), 2U);
  // A good reply holds the result under "value", and a failed one has ok false. raise_skill_error
  // turns the failed reply into the same ValueError a direct call throws.
  EXPECT_EQ(replies[0]["value"], 3);
  EXPECT_FALSE(replies[1]["ok"].get<bool>());
  EXPECT_THROW(raise_skill_error(replies[1]), ValueError);
}

}  // namespace
}  // namespace opforge
