/*
 * Tests the CLI entry layer: dispatch_command runs an ssh preflight when --remote is non-empty,
 * exports the remote target and workdir, then calls the handler, while run_reporting_errors turns
 * a body's return value or escaping exception into an exit status and error text. DispatchTest
 * puts a fake ssh first on PATH and sets its exit code and stderr through environment variables.
 * Whether ssh actually ran shows up as an args file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "opforge/cli/entry.hpp"
#include "opforge/cli/parser.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/eval/remote_ssh_preflight.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const RemoteVariableNames kNames{"T", "W"};

// std::get throws std::bad_variant_access if the parser returns a help request, so only non-help
// argument lists may be passed here.
ParsedArgs parse(const std::vector<std::string>& args) {
  return std::get<ParsedArgs>(parse_command_line(args, kNames));
}

// Returns 7, which is neither 0 nor the 1 of a failed preflight, so a 7 from dispatch proves the
// handler ran and its status was passed through.
int g_handler_calls = 0;
int counting_handler(const ParsedArgs&) {
  ++g_handler_calls;
  return 7;
}

// Runs the dispatch with the fake ssh first on PATH; the fake records its
// arguments in `ssh_args` when it runs.
class DispatchTest : public ::testing::Test {
 protected:
  // The counter is global, so it is reset before each test.
  void SetUp() override { g_handler_calls = 0; }

  // The ScopedEnv objects live only for this call, so the fake ssh settings never leak into other
  // tests.
  int dispatch(const std::vector<std::string>& args, const std::string& ssh_exit,
               const std::string& ssh_stderr = "") {
    const ScopedEnv path("PATH", testing::path_with_first(testing::source_dir() / "tests/fakes/ssh"));
    // The fake writes its arguments to this path, so the file exists only if ssh was invoked.
    const ScopedEnv record("OPFORGE_FAKE_SSH_ARGS", ssh_args().string());
    const ScopedEnv exit_code("OPFORGE_FAKE_SSH_EXIT", ssh_exit);
    const ScopedEnv stderr_text("OPFORGE_FAKE_SSH_STDERR", ssh_stderr);
    return dispatch_command(parse(args), counting_handler, err_);
  }

  fs::path ssh_args() const { return dir_ / "ssh-args"; }

  TempDir dir_;
  StringSink err_;
};

TEST_F(DispatchTest, ReadySshTargetIsAppliedBeforeTheHandler) {
  // Both variables are unset first, so the later checks prove that dispatch itself exported the
  // --remote values.
  const ScopedEnv target(remote_target_env_name(), std::nullopt);
  const ScopedEnv workdir(remote_workdir_env_name(), std::nullopt);
  EXPECT_EQ(dispatch({"gen-test", "-i", "k.py", "--remote", "dev@box", "--remote-workdir", "/w"}, "0"),
            7);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_TRUE(fs::exists(ssh_args()));
  EXPECT_EQ(get_env(remote_target_env_name()), "dev@box");
  EXPECT_EQ(get_env(remote_workdir_env_name()), "/w");
  EXPECT_EQ(err_.text(), "");
}

// The expected message is taken from ensure_remote_ssh_ready under the same fake ssh setup, so the
// test does not hard-code the wording; dispatch must print it plus a newline and return 1.
TEST_F(DispatchTest, FailedPreflightSkipsTheHandler) {
  const std::string ssh_error = "ssh: connect to host box port 22: Connection refused\n";
  std::string expected;
  {
    const ScopedEnv path("PATH", testing::path_with_first(testing::source_dir() / "tests/fakes/ssh"));
    const ScopedEnv exit_code("OPFORGE_FAKE_SSH_EXIT", "255");
    const ScopedEnv stderr_text("OPFORGE_FAKE_SSH_STDERR", ssh_error);
    try {
      ensure_remote_ssh_ready("dev@box");
    } catch (const RuntimeError& error) {
      expected = std::string(error.what()) + "\n";
    }
  }
  // Without this guard, an empty expected string could match an empty error sink and the test
  // would pass without checking anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(dispatch({"compare-result", "--ref-result", "a", "--new-result", "b", "--remote", "dev@box"},
                     "255", ssh_error),
            1);
  EXPECT_EQ(g_handler_calls, 0);
  EXPECT_EQ(err_.text(), expected);
}

TEST_F(DispatchTest, EmptyOrMissingRemoteSkipsTheSshCheck) {
  // Exit code 255 would fail any preflight, so a handler status of 7 and a missing args file show
  // that an empty --remote and a command without --remote both skip ssh.
  EXPECT_EQ(dispatch({"gen-test", "-i", "k.py", "--remote", ""}, "255"), 7);
  EXPECT_EQ(dispatch({"status", "-i", "."}, "255"), 7);
  EXPECT_EQ(g_handler_calls, 2);
  EXPECT_FALSE(fs::exists(ssh_args()));
}

// Each case traces one mapping: a normal return passes through, usage_error prints the usage line
// and returns 2, parser_exit adds a newline only if the message lacks one, InterruptedError(n)
// becomes 128+n (2 gives 130, 15 gives 143) with no text, and any other exception gives 1 with its
// message.
TEST(RunReportingErrors, MapsEscapingErrorsToExitStatus) {
  struct Case {
    std::function<int()> body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {[] { return 3; }, 3, ""},
      {[]() -> int { usage_error("Input file does not exist: k.py"); }, 2,
       "usage: opforge [-h] COMMAND ...\nopforge: error: Input file does not exist: k.py\n"},
      {[]() -> int { parser_exit(2, "Output file already exists: t.py"); }, 2,
       "Output file already exists: t.py\n"},
      {[]() -> int { parser_exit(2, "already ends with a break\n"); }, 2,
       "already ends with a break\n"},
      {[]() -> int { throw InterruptedError(2); }, 130, ""},
      {[]() -> int { throw InterruptedError(15); }, 143, ""},
      {[]() -> int { throw ValueError("bad value escaped"); }, 1, "bad value escaped\n"},
      {[]() -> int { throw std::runtime_error("boom"); }, 1, "boom\n"},
  };
  for (const auto& c : cases) {
    StringSink err;
    EXPECT_EQ(run_reporting_errors(c.body, err), c.status) << c.err;
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace opforge
