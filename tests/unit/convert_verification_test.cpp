// The pure parts of convert's check: which test it reuses (and in which
// mode), the output excerpt of a failed run, and the repair prompt.
#include "opforge/generation/convert_verification.hpp"

#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ConvertTestFile, PreferredDefaultThenFallbackDefaultThenSingleCandidates) {
  struct Case {
    std::vector<std::string> files;
    std::optional<TestMode> requested;
    std::string expected;  // "<file> <mode>" or the failure message with W for the workspace
  };
  const std::vector<Case> cases = {
      {{"test_relu.py", "differential_test_relu.py"}, std::nullopt, "differential_test_relu.py differential"},
      {{"test_relu.py", "differential_test_relu.py"}, TestMode::standalone, "test_relu.py standalone"},
      // The fallback default is tried in its own mode.
      {{"test_relu.py", "differential_test_x.py"}, TestMode::differential, "test_relu.py standalone"},
      {{"test_a.py", "differential_test_x.py"}, TestMode::differential, "differential_test_x.py differential"},
      {{"test_a.py"}, TestMode::differential, "test_a.py standalone"},
      {{"test_a.py", "test_b.py", "differential_test_x.py"}, TestMode::differential,
       "differential_test_x.py differential"},
      {{"test_a.py", "test_b.py"}, TestMode::standalone,
       "convert verification found multiple reusable standalone test files. Expected W/test_relu.py or exactly "
       "one test_*.py file in W."},
      {{"differential_test_a.py", "differential_test_b.py", "test_a.py"}, TestMode::differential,
       "convert verification found multiple reusable differential test files. Expected "
       "W/differential_test_relu.py or exactly one differential_test_*.py file in W."},
      {{"notes.py", "test_a.txt"}, TestMode::standalone,
       "convert verification could not find a reusable test file. Expected W/test_relu.py, "
       "W/differential_test_relu.py, exactly one differential_test_*.py file, or exactly one test_*.py file in W."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path workspace = dir.path();
    write_file(workspace / "relu.py", "");
    for (const auto& name : c.files) write_file(workspace / name, "");
    std::string found;
    try {
      const ConvertTestFile test = resolve_convert_test_file(workspace / "relu.py", workspace, c.requested);
      found = test.path.filename().string() + " " + std::string(test_mode_text(test.found_as));
    } catch (const ValueError& failure) {
      found = failure.what();
      for (std::size_t at; (at = found.find(workspace.string())) != std::string::npos;) {
        found.replace(at, workspace.string().size(), "W");
      }
    }
    EXPECT_EQ(found, c.expected) << ::testing::PrintToString(c.files);
  }
}

TEST(ConvertValidationExcerpt, CutsEachStreamAt1200CharactersAndSaysSo) {
  AgentResult run;
  EXPECT_EQ(validation_output_excerpt(run), "No stdout or stderr was captured.");
  run.stdout_text = "\n  passed 3 cases  \n";
  EXPECT_EQ(validation_output_excerpt(run), "Stdout:\npassed 3 cases");
  // 1199 letters and a blank at the cut: the blank goes, the marker follows.
  run.stdout_text.clear();
  run.stderr_text = std::string(1199, 'e') + " " + std::string(3800, 'x');
  EXPECT_EQ(validation_output_excerpt(run), "Stderr:\n" + std::string(1199, 'e') + "\n...[truncated]");
  // Characters, not bytes: two-byte letters are not split.
  run.stderr_text.clear();
  std::string wide;
  for (int i = 0; i < 1300; ++i) wide += "\xc3\xa9";
  run.stdout_text = wide;
  EXPECT_EQ(validation_output_excerpt(run), "Stdout:\n" + wide.substr(0, 2400) + "\n...[truncated]");
  run.stdout_text = std::string(1200, 'o');
  EXPECT_EQ(validation_output_excerpt(run), "Stdout:\n" + std::string(1200, 'o'));
}

}  // namespace
}  // namespace opforge
