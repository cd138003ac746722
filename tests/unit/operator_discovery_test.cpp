/*
 * Checks how operator files are recognised and chosen in a workspace. It covers the candidate
 * predicates for the gen-eval and convert rules, the single-file resolver with its optional glob
 * filter and exact error texts, and batch discovery, which turns a root directory into runnable
 * workspaces and failures. The resolver cases go through resolve_error, which folds a success or a
 * ValueError into one string, so each case has a single expected text. Discovery gets the resolver
 * as a callback, together with the message that means "no candidate"; that message decides whether
 * the root itself is tried.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/generation/operator_discovery.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

std::string resolve_error(const fs::path& workspace, const std::optional<std::string>& filter) {
  try {
    const fs::path found = resolve_batch_gen_eval_operator_file(workspace, filter);
    return "resolved " + found.filename().string();
  } catch (const ValueError& error) {
    return error.what();
  }
}

TEST(OperatorCandidateTest, GeneratedArtifactsAreExcluded) {
  struct Case {
    const char* name;
    bool gen_eval;
    bool convert;
  };
  // Across this table, names with the test_, differential_test_, bench_ or opt_ prefix,
  // __init__.py, a suffix other than .py and a bare ".py" are rejected by both predicates. triton_
  // is rejected by the convert rule alone.
  const std::vector<Case> cases = {
      {"relu.py", true, true},
      {"triton_relu.py", true, false},  // a converted operator is gen-eval's input
      {"test_relu.py", false, false},
      {"differential_test_relu.py", false, false},
      {"bench_relu.py", false, false},
      {"opt_relu.py", false, false},
      {"__init__.py", false, false},
      {"relu_test.py", true, true},  // only prefixes count
      {"relu.pyc", false, false},
      {"relu.txt", false, false},
      {".py", false, false},
  };
  for (const Case& item : cases) {
    // The loop shares one test body, so the trace labels any failure with the file name that
    // caused it.
    SCOPED_TRACE(item.name);
    EXPECT_EQ(is_gen_eval_operator_candidate(fs::path("/ws") / item.name), item.gen_eval);
    EXPECT_EQ(is_convert_operator_candidate(fs::path("/ws") / item.name), item.convert);
  }
}

TEST(ResolveOperatorFileTest, FilterAndMessages) {
  TempDir dir;
  // b.py is written before a.py, yet the messages list a.py first, so the candidate listing is
  // sorted rather than in creation order. test_a.py, __init__.py and the directory dir.py appear
  // in none of the expected messages.
  write_file(dir / "b.py", "");
  write_file(dir / "a.py", "");
  write_file(dir / "test_a.py", "");
  write_file(dir / "__init__.py", "");
  fs::create_directories(dir / "dir.py");  // not a regular file

  struct Case {
    std::optional<std::string> filter;
    std::string expected;
  };
  // A filtered message names --operator-filter and quotes the filter in single quotes. "?.py"
  // matches any one-character stem, so both a.py and b.py remain, while "[!a]*" leaves only b.py.
  // "test_*" finds nothing because filtering narrows the set that already has excluded names
  // removed.
  const std::vector<Case> cases = {
      {std::nullopt, "found multiple candidate operator files: a.py, b.py"},
      {"  \t", "found multiple candidate operator files: a.py, b.py"},  // blanks: no filter
      {"a*", "resolved a.py"},
      {"[!a]*", "resolved b.py"},
      {"?.py", "found multiple candidate operator files after applying --operator-filter '?.py': a.py, b.py"},
      {"A*", "found no candidate operator file after applying --operator-filter 'A*'"},  // case-sensitive
      {" a*", "found no candidate operator file after applying --operator-filter ' a*'"},  // used unchanged
      {"test_*", "found no candidate operator file after applying --operator-filter 'test_*'"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.filter.value_or("<none>"));
    EXPECT_EQ(resolve_error(dir.path(), item.filter), item.expected);
  }

  TempDir empty;
  write_file(empty / "test_x.py", "");
  // With only an excluded file present, the error is the bare kNoCandidateOperatorFile text, the
  // same constant that discovery treats as "no candidate" below.
  EXPECT_EQ(resolve_error(empty.path(), std::nullopt), kNoCandidateOperatorFile);
  // The convert rule also skips converted outputs.
  write_file(empty / "triton_x.py", "");
  // triton_x.py then becomes the only gen-eval candidate, while the convert resolver still finds
  // none and throws.
  EXPECT_EQ(resolve_error(empty.path(), std::nullopt), "resolved triton_x.py");
  EXPECT_THROW((void)resolve_batch_convert_operator_file(empty.path()), ValueError);
}

TEST(DiscoverBatchWorkspacesTest, SubdirectoriesWithFailuresAndHiddenOnesSkipped) {
  TempDir root;
  // The root holds one resolvable subdirectory, one ambiguous one, one without any .py file and a
  // hidden one. .hidden is not reported at all even though it holds a candidate.
  write_file(root / "relu" / "relu.py", "");
  write_file(root / "relu" / "test_relu.py", "");
  write_file(root / "pair" / "a.py", "");
  write_file(root / "pair" / "b.py", "");
  write_file(root / "empty" / "notes.md", "");
  write_file(root / ".hidden" / "x.py", "");
  write_file(root / "top.py", "");  // the root is not tried while a subdirectory runs

  // The lambda fixes the filter for every subdirectory. The third argument is the failure text
  // that counts as an empty workspace rather than a real problem.
  const BatchWorkspaces found =
      discover_batch_workspaces(root.path(), [](const fs::path& ws) { return resolve_batch_gen_eval_operator_file(ws); },
                                kNoCandidateOperatorFile);
  ASSERT_EQ(found.runnable.size(), 1U);
  EXPECT_EQ(found.runnable[0].first, root / "relu");
  EXPECT_EQ(found.runnable[0].second, root / "relu" / "relu.py");
  // Failures pair the directory with the resolver's message and come out in path order, so empty
  // precedes pair. The no-candidate failure is kept here because a subdirectory ran.
  ASSERT_EQ(found.failures.size(), 2U);
  EXPECT_EQ(found.failures[0], std::make_pair(root / "empty", std::string(kNoCandidateOperatorFile)));
  EXPECT_EQ(found.failures[1],
            std::make_pair(root / "pair", std::string("found multiple candidate operator files: a.py, b.py")));

  // With the filter the pair runs a.py.
  const BatchWorkspaces filtered = discover_batch_workspaces(
      root.path(), [](const fs::path& ws) { return resolve_batch_gen_eval_operator_file(ws, "a*"); },
      kNoCandidateOperatorFile);
  // relu.py does not match "a*" and test_relu.py is excluded, so the single runnable entry is pair
  // with a.py.
  ASSERT_EQ(filtered.runnable.size(), 1U);
  EXPECT_EQ(filtered.runnable[0].second, root / "pair" / "a.py");
}

// No subdirectory has a candidate here, so discovery falls back to the root. When the root
// resolves, the subdirectory failures are dropped.
TEST(DiscoverBatchWorkspacesTest, RootIsTheWorkspaceWhenNoSubdirectoryHasCandidates) {
  const OperatorFileResolver resolve = [](const fs::path& ws) { return resolve_batch_gen_eval_operator_file(ws); };
  TempDir root;
  write_file(root / "relu.py", "");
  write_file(root / "logs" / "run.txt", "");
  BatchWorkspaces found = discover_batch_workspaces(root.path(), resolve, kNoCandidateOperatorFile);
  ASSERT_EQ(found.runnable.size(), 1U);
  EXPECT_EQ(found.runnable[0], std::make_pair(root.path(), root / "relu.py"));
  // The no-candidate failure from logs is discarded once the root resolves.
  EXPECT_TRUE(found.failures.empty());

  // A root that fails as well reports the subdirectories' failures.
  fs::remove(root / "relu.py");
  // With relu.py removed the root fails too. The result then holds only the logs failure, with no
  // entry for the root.
  found = discover_batch_workspaces(root.path(), resolve, kNoCandidateOperatorFile);
  EXPECT_TRUE(found.runnable.empty());
  ASSERT_EQ(found.failures.size(), 1U);
  EXPECT_EQ(found.failures[0].first, root / "logs");

  // A failure other than "no candidate" is worth reporting: the root is not tried.
  write_file(root / "relu.py", "");
  write_file(root / "logs" / "a.py", "");
  write_file(root / "logs" / "b.py", "");
  // logs now fails by ambiguity, which is not the no-candidate text, so the root's relu.py is
  // ignored even though it would resolve.
  found = discover_batch_workspaces(root.path(), resolve, kNoCandidateOperatorFile);
  EXPECT_TRUE(found.runnable.empty());
  ASSERT_EQ(found.failures.size(), 1U);
  EXPECT_EQ(found.failures[0].second, "found multiple candidate operator files: a.py, b.py");
}

}  // namespace
}  // namespace opforge
