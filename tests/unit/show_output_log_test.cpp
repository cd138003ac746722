/*
 * Tests the show-output log. show_output_log_path puts a per-command file under opforge-logs in
 * the workdir, or a file in a per-run folder once run_id is set, with any label in its name.
 * open_show_output_log gives an empty handle for interactive or non-streaming requests, and
 * otherwise a stream that appends and makes each chunk readable at once.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/show_output_log.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;

// An OPTIMIZE request, whose lowercase name "optimize" appears in the paths below.
AgentRequest request_in(const fs::path& workdir) {
  AgentRequest request;
  request.command_kind = CommandKind::OPTIMIZE;
  request.workdir = workdir;
  return request;
}

TEST(ShowOutputLog, PathRules) {
  AgentRequest request = request_in("/ws");
  EXPECT_EQ(show_output_log_path(request), "/ws/opforge-logs/optimize.show-output.log");
  request.show_output_label = "baseline";  // a label alone does not make a run directory
  EXPECT_EQ(show_output_log_path(request), "/ws/opforge-logs/optimize.show-output.log");
  // Once a run id is set it names a folder, and the label becomes a "show-output-<label>.log" file
  // inside it.
  request.run_id = "optimize-20250101T000000.000001Z";
  EXPECT_EQ(show_output_log_path(request),
            "/ws/opforge-logs/optimize-20250101T000000.000001Z/show-output-baseline.log");
  request.show_output_label.clear();
  EXPECT_EQ(show_output_log_path(request),
            "/ws/opforge-logs/optimize-20250101T000000.000001Z/show-output.log");
}

TEST(ShowOutputLog, InteractiveOrNonStreamingLaunchesWriteNothing) {
  const TempDir dir;
  AgentRequest interactive = request_in(dir.path());
  interactive.interact = true;
  AgentRequest quiet = request_in(dir.path());
  quiet.stream_output = false;
  // Each handle is false with a null stream. Writing a chunk to that null stream must be harmless,
  // and no log folder may appear.
  for (const AgentRequest& request : {interactive, quiet}) {
    ShowOutputLog log = open_show_output_log(request);
    EXPECT_FALSE(log);
    EXPECT_EQ(log.stream(), nullptr);
    write_show_output_chunk(log.stream(), "ignored");
  }
  EXPECT_FALSE(fs::exists(dir / "opforge-logs"));
}

TEST(ShowOutputLog, LabelledLaunchesAppendToTheirOwnFiles) {
  const TempDir dir;
  AgentRequest request = request_in(dir.path());
  request.run_id = "run-1";
  // Opening "baseline" a second time appends after what the first opening wrote, as the expected
  // file content below shows.
  for (const std::string label : {"baseline", "supervisor", "baseline"}) {
    request.show_output_label = label;
    ShowOutputLog log = open_show_output_log(request);
    ASSERT_TRUE(log);
    write_show_output_chunk(log.stream(), label + " part 1\n");
    // An empty chunk is accepted and adds nothing.
    write_show_output_chunk(log.stream(), "");
    // Flushed at once: readable while the log is still open.
    EXPECT_NE(testing::read_file(show_output_log_path(request)).find(label + " part 1\n"),
              std::string::npos);
    write_show_output_chunk(log.stream(), "tail without newline");
  }
  EXPECT_EQ(testing::read_file(dir / "opforge-logs/run-1/show-output-baseline.log"),
            "baseline part 1\ntail without newlinebaseline part 1\ntail without newline");
  EXPECT_EQ(testing::read_file(dir / "opforge-logs/run-1/show-output-supervisor.log"),
            "supervisor part 1\ntail without newline");
}

TEST(ShowOutputLog, UnwritableLocationIsARuntimeError) {
  const TempDir dir;
  // A regular file at the workdir path blocks creating the log folder beneath it, which must
  // surface as RuntimeError.
  testing::write_file(dir / "blocker", "a file where a directory should be");
  AgentRequest request = request_in(dir / "blocker");
  EXPECT_THROW(open_show_output_log(request), RuntimeError);
}

}  // namespace
}  // namespace opforge
