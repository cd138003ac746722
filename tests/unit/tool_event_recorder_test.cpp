// The stream parsers' tables stay bounded however long an agent's stream
// runs: pending tools past the limits are forgotten and counted, and
// deduplication remembers only recent events.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "opforge/agents/stream/tool_event_recorder.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;

// Splits the trace on newlines and parses each line as JSON; a trace that was never written gives
// no lines.
std::vector<Json> trace_lines(const fs::path& trace) {
  std::vector<Json> lines;
  const std::string text = fs::exists(trace) ? read_file(trace) : "";
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

ToolEventRecorder recorder_at(const fs::path& trace) {
  // The clock always returns "T", so events built at different moments carry the same time and
  // repeats compare equal.
  return ToolEventRecorder(trace, "test_source", "run-1", [] { return std::string("T"); }, {"tool_use_id", "phase"});
}

// Pending tool "id-<number>" whose input command is input_bytes 'x' characters, so input_bytes
// sets how large the entry is.
PendingTool tool(std::size_t number, std::size_t input_bytes = 0) {
  return {"id-" + std::to_string(number), "Bash", "T", Json{{"command", std::string(input_bytes, 'x')}}, std::nullopt};
}

TEST(ToolEventRecorder, PendingToolsPastTheLimitsAreForgottenOldestFirst) {
  const struct {
    const char* name;
    std::size_t tools;
    std::size_t input_bytes;
    std::size_t kept;  // the most recent ones
  } cases[] = {
      {"by count", ToolEventRecorder::kMostPendingTools + 10, 10, ToolEventRecorder::kMostPendingTools},
      {"by size", 40, std::size_t{1} << 20, 15},
      {"one tool over the size alone is still kept", 1, std::size_t{20} << 20, 1},
  };
  // By count, kMostPendingTools plus 10 small tools keep the newest kMostPendingTools; by size,
  // forty 1 MiB inputs keep the newest 15; a lone 20 MiB tool is kept although it alone passes the
  // size limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ToolEventRecorder recorder = recorder_at(dir / "t.jsonl");
    for (std::size_t i = 0; i < c.tools; ++i) recorder.remember(tool(i, c.input_bytes));
    // Forgetting drops the oldest, so ids 0 to forgotten-1 are gone and id-<forgotten> is the
    // oldest left; with 40 tools and 15 kept, 25 are forgotten and id-25 comes first.
    const std::size_t forgotten = c.tools - c.kept;
    EXPECT_EQ(recorder.forgotten_tools(), forgotten);
    if (forgotten > 0) EXPECT_FALSE(recorder.take("id-" + std::to_string(forgotten - 1)));
    ASSERT_TRUE(recorder.take("id-" + std::to_string(forgotten)));
    // One tool was taken above, so take_all returns kept-1, starting at id-<forgotten+1>.
    const std::vector<PendingTool> rest = recorder.take_all();
    ASSERT_EQ(rest.size(), c.kept - 1);
    if (!rest.empty()) EXPECT_EQ(rest.front().tool_use_id, "id-" + std::to_string(forgotten + 1));
    // The notice about forgotten tools appears only after flush; its count of closed tools is
    // kept-1 because one was taken, e.g. "25 tools ... only the latest 14".
    recorder.flush();
    const std::vector<Json> trace = trace_lines(dir / "t.jsonl");
    // When nothing was forgotten, no notice line is written at all.
    if (forgotten == 0) {
      EXPECT_TRUE(trace.empty());
      continue;
    }
    ASSERT_EQ(trace.size(), 1U);
    EXPECT_EQ(trace[0]["code"], "pending_tools_forgotten");
    EXPECT_EQ(trace[0]["detail"], fmt::format("{} tools that never ended were forgotten; only the latest {} are "
                                              "closed here",
                                              forgotten, c.kept - 1));
  }
}

TEST(ToolEventRecorder, RepeatedEventsAreDroppedWhileRecent) {
  TempDir dir;
  const fs::path trace = dir / "t.jsonl";
  ToolEventRecorder recorder = recorder_at(trace);
  const auto event = [&](std::size_t number) {
    TraceLine line = recorder.new_event("tool_call", "end");
    line.add("tool_use_id", "id-" + std::to_string(number));
    return line;
  };
  recorder.write(event(0), "high");
  // Written twice in a row: the second is dropped as a repeat.
  recorder.write(event(0), "high");
  for (std::size_t i = 1; i <= ToolEventRecorder::kRememberedEvents; ++i) recorder.write(event(i), "high");
  // event(kRememberedEvents) repeated straight away is also dropped.
  recorder.write(event(ToolEventRecorder::kRememberedEvents), "high");
  // Long after, the first event is no longer remembered.
  recorder.write(event(0), "high");
  recorder.flush();
  const std::vector<Json> lines = trace_lines(trace);
  // The lines are event 0, events 1 to kRememberedEvents, and the late event 0, which has aged out
  // after that many newer distinct events: kRememberedEvents + 2.
  ASSERT_EQ(lines.size(), ToolEventRecorder::kRememberedEvents + 2);
  EXPECT_EQ(lines.back()["tool_use_id"], "id-0");
}

}  // namespace
}  // namespace opforge
