/*
 * Checks how a single input path, either an operator file or a workspace directory, is split into
 * an operator file and its workspace, and which default output file name each generating command
 * derives.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;

TEST(InputResolution, FileOrDirectory) {
  const TempDir dir;
  testing::write_file(dir / "a/b/op.py", "");
  int resolver_calls = 0;
  // Counts its calls so that the test can show the resolver is consulted only for directory input.
  const OperatorFileResolver single_candidate = [&](const fs::path& workspace) {
    ++resolver_calls;
    return workspace / "op.py";
  };

  // For a file input, the workspace is the file's parent directory and the resolver is never
  // called.
  const auto from_file = resolve_single_operator_input(dir / "a/b/op.py", single_candidate);
  EXPECT_EQ(from_file.operator_file, dir / "a/b/op.py");
  EXPECT_EQ(from_file.workspace, dir / "a/b");
  EXPECT_EQ(resolver_calls, 0);

  const auto from_directory = resolve_single_operator_input(dir / "a/b", single_candidate);
  EXPECT_EQ(from_directory.operator_file, dir / "a/b/op.py");
  EXPECT_EQ(from_directory.workspace, dir / "a/b");
  EXPECT_EQ(resolver_calls, 1);

  // A bare file name belongs to the current directory.
  EXPECT_EQ(resolve_single_operator_input("op.py", single_candidate).workspace, ".");

  // An error from the resolver, such as ambiguity between several candidates, reaches the caller
  // as the same ValueError.
  const OperatorFileResolver ambiguous = [](const fs::path&) -> fs::path {
    throw ValueError("Multiple operator candidates");
  };
  EXPECT_THROW(resolve_single_operator_input(dir / "a", ambiguous), ValueError);
}

// The output goes next to the operator file. gen-test uses "differential_test_" in differential
// mode and "test_" otherwise, including when no mode is given; gen-bench uses "bench_" whatever
// the mode; optimize uses "opt_".
TEST(InputResolution, DefaultGeneratedOutputPath) {
  struct Case {
    CommandKind kind;
    std::optional<TestMode> test_mode;
    fs::path expected;
  };
  const Case cases[] = {
      {CommandKind::GEN_TEST, TestMode::differential, "/ws/ops/differential_test_relu.py"},
      {CommandKind::GEN_TEST, TestMode::standalone, "/ws/ops/test_relu.py"},
      {CommandKind::GEN_TEST, std::nullopt, "/ws/ops/test_relu.py"},
      {CommandKind::GEN_BENCH, TestMode::differential, "/ws/ops/bench_relu.py"},
      {CommandKind::OPTIMIZE, std::nullopt, "/ws/ops/opt_relu.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_generated_output_path(c.kind, "/ws/ops/relu.py", c.test_mode), c.expected);
  }
  // convert has no default output name, so the call must throw this exact ValueError; ADD_FAILURE
  // catches the case where it returns normally.
  try {
    default_generated_output_path(CommandKind::CONVERT, "/ws/relu.py", std::nullopt);
    ADD_FAILURE() << "convert has no default output";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Command convert does not generate a default output file");
  }
}

}  // namespace
}  // namespace opforge
