/*
 * Tests how the remote target and workdir travel as environment variables: the names the bundle
 * reports, building and merging environment maps, resolving explicit values over variable
 * fallbacks, and writing values into the process environment. The fixture fetches both names once,
 * and every map comparison uses them. ScopedEnv sets or unsets one variable for the length of a
 * test, so tests that touch the real environment leave it as they found it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "opforge/core/environment.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "support/sshd_fixture.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;

class RemoteExecutionEnvTest : public ::testing::Test {
 protected:
  // The names come from the bundle script; the tests use whatever it reports.
  const std::string target_ = remote_target_env_name();
  const std::string workdir_ = remote_workdir_env_name();
};

// First use from several threads at once (each test runs in its own process
// under CTest, so nothing is cached yet there).
TEST(RemoteExecutionEnvNames, AreDistinctPrefixedVariablesAgreedByRacingThreads) {
  // Eight threads make the first calls at once; each writes only its own slot, and all are joined
  // before any slot is read.
  std::vector<std::thread> threads;
  std::vector<std::pair<std::string, std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = {remote_target_env_name(), remote_workdir_env_name()}; });
  }
  for (auto& thread : threads) thread.join();
  const auto& [target, workdir] = seen.front();
  EXPECT_NE(target, workdir);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(target.rfind("OPFORGE_", 0), 0U) << target;
  EXPECT_EQ(workdir.rfind("OPFORGE_", 0), 0U) << workdir;
  for (const auto& names : seen) EXPECT_EQ(names, seen.front());
}

// An empty string counts as absent exactly like nullopt, so ("", "") builds an empty map.
TEST_F(RemoteExecutionEnvTest, BuildKeepsOnlyGivenValues) {
  EXPECT_EQ(build_remote_execution_env("u@h:22", "/srv/ws"),
            (EnvironmentMap{{target_, "u@h:22"}, {workdir_, "/srv/ws"}}));
  EXPECT_EQ(build_remote_execution_env("u@h", std::nullopt), (EnvironmentMap{{target_, "u@h"}}));
  EXPECT_EQ(build_remote_execution_env(std::nullopt, "/srv/ws"), (EnvironmentMap{{workdir_, "/srv/ws"}}));
  EXPECT_TRUE(build_remote_execution_env(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(build_remote_execution_env("", "").empty());
}

// Remote entries overwrite the same key from extra ("stale@host" gives way) while other extra
// entries remain; the result is nullopt whenever it would be empty, even for an empty map plus an
// empty remote.
TEST_F(RemoteExecutionEnvTest, MergeLetsRemoteEntriesWinAndTurnsEmptyIntoAbsent) {
  const EnvironmentMap extra{{"OPFORGE_OTEL_RUN_ID", "run-1"}, {target_, "stale@host"}};
  const auto merged = merge_remote_execution_env(extra, "u@h:2222", "/srv/ws");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (EnvironmentMap{{"OPFORGE_OTEL_RUN_ID", "run-1"}, {target_, "u@h:2222"}, {workdir_, "/srv/ws"}}));

  // Without remote values the extra map passes through unchanged.
  EXPECT_EQ(merge_remote_execution_env(extra, std::nullopt, std::nullopt), extra);
  EXPECT_EQ(merge_remote_execution_env(std::nullopt, "u@h", std::nullopt), (EnvironmentMap{{target_, "u@h"}}));
  EXPECT_FALSE(merge_remote_execution_env(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(merge_remote_execution_env(EnvironmentMap{}, "", std::nullopt));
}

// Each field resolves on its own: a non-empty explicit value wins, an empty or absent one falls
// back to the variable, and an empty variable gives nullopt. Case 2 mixes them: "cli@host" from
// the argument, "/env/ws" from the map.
TEST_F(RemoteExecutionEnvTest, ResolvePrefersExplicitValuesAndFallsBackToTheVariables) {
  const EnvironmentMap environment{{target_, "env@host"}, {workdir_, "/env/ws"}};
  struct Case {
    std::optional<std::string> remote, workdir;
    std::optional<EnvironmentMap> environment;
    std::optional<std::string> want_remote, want_workdir;
  };
  const std::vector<Case> cases{
      {"cli@host", "/cli/ws", environment, "cli@host", "/cli/ws"},
      {std::nullopt, std::nullopt, environment, "env@host", "/env/ws"},
      {"cli@host", std::nullopt, environment, "cli@host", "/env/ws"},
      {"", std::nullopt, environment, "env@host", "/env/ws"},
      {std::nullopt, std::nullopt, EnvironmentMap{}, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, EnvironmentMap{{target_, ""}, {workdir_, ""}}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const RemoteExecution resolved = resolve_remote_execution(c.remote, c.workdir, c.environment);
    EXPECT_EQ(resolved.remote, c.want_remote) << "case " << i;
    EXPECT_EQ(resolved.remote_workdir, c.want_workdir) << "case " << i;
  }
}

// Without an environment argument, resolve reads the process environment; ScopedEnv with nullopt
// unsets the workdir variable, which resolves to nullopt.
TEST_F(RemoteExecutionEnvTest, ResolveReadsOurEnvironmentByDefault) {
  ScopedEnv remote(target_, "proc@host:2200");
  ScopedEnv workdir(workdir_, std::nullopt);
  const RemoteExecution resolved = resolve_remote_execution(std::nullopt, std::nullopt);
  EXPECT_EQ(resolved.remote, "proc@host:2200");
  EXPECT_EQ(resolved.remote_workdir, std::nullopt);
}

// apply writes only the values it is given; nullopt leaves an inherited variable as it was, and a
// later resolve through the fallback sees the written values.
TEST_F(RemoteExecutionEnvTest, ApplyWritesExplicitValuesAndLeavesInheritedOnesAlone) {
  ScopedEnv remote(target_, "inherited@host");
  ScopedEnv workdir(workdir_, "/inherited/ws");
  apply_remote_execution_env(std::nullopt, std::nullopt);
  EXPECT_EQ(get_env(target_), "inherited@host");
  EXPECT_EQ(get_env(workdir_), "/inherited/ws");

  apply_remote_execution_env("cli@host:22", std::nullopt);
  EXPECT_EQ(get_env(target_), "cli@host:22");
  EXPECT_EQ(get_env(workdir_), "/inherited/ws");

  apply_remote_execution_env(std::nullopt, "/cli/ws");
  EXPECT_EQ(get_env(workdir_), "/cli/ws");
  // What a child would see through the fallback.
  const RemoteExecution resolved = resolve_remote_execution(std::nullopt, std::nullopt);
  EXPECT_EQ(resolved.remote, "cli@host:22");
  EXPECT_EQ(resolved.remote_workdir, "/cli/ws");
}

}  // namespace
}  // namespace opforge
