/*
 * End-to-end tests of the SSH preflight that runs before remote work, checked both through
 * ensure_remote_ssh_ready directly and through the opforge binary. The tests control which ssh the
 * code finds by putting a wrapper directory first on PATH. The shared sshd fixture either accepts
 * the key or refuses it, and a fake ssh can be told to hang. Each test turns the outcome into one
 * string, the error text or "<ready>", and compares it with exact user-facing messages and exit
 * statuses. The last tests pin down that a target taken from the environment skips the preflight,
 * and that an out-of-range port fails before any ssh runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/eval/remote_ssh_preflight.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// The bundle beside the built binary, found the same way the program finds it.
void use_bundle_of_built_binary() {
  ::setenv("OPFORGE_APP_ROOT", testing::opforge_binary().parent_path().c_str(), 0);
}

// Runs the preflight and returns the RuntimeError message, or the sentinel "<ready>" when nothing
// is thrown. Any other exception type escapes to the test and fails it.
std::string preflight_failure(const std::string& remote) {
  try {
    ensure_remote_ssh_ready(remote);
  } catch (const RuntimeError& error) {
    return error.what();
  }
  return "<ready>";
}

// The interpreter itself: "python3" on PATH may be a launcher script (pyenv)
// that needs PATH to find the real one.
std::optional<fs::path> real_python() {
  // Asks the interpreter for its own path, so the result stays usable after PATH is later
  // replaced.
  const testing::CommandResult result =
      testing::run_program({"python3", "-c", "import sys; print(sys.executable)"});
  // Keeps only the first line of stdout; when there is no newline, find gives npos and substr
  // takes the whole output.
  std::string path = result.out.substr(0, result.out.find('\n'));
  if (result.exit_code != 0 || path.empty()) return std::nullopt;
  return fs::path(path);
}

// Fixture for tests that need the shared sshd; the app root is set before the base suite setup so
// it is already in place for the whole suite.
class RemotePreflightTest : public testing::SshdTest {
 protected:
  static void SetUpTestSuite() {
    use_bundle_of_built_binary();
    SshdTest::SetUpTestSuite();
  }
};

TEST_F(RemotePreflightTest, PassesForATargetThatAcceptsOurKey) {
  // The accepting wrapper directory goes first on PATH, so the preflight's ssh reaches the fixture
  // server with the key it accepts.
  ScopedEnv path("PATH", testing::path_with_first(sshd().wrapper_dir()));
  EXPECT_EQ(preflight_failure(sshd().target()), "<ready>") << sshd().log();
}

// With the refusing wrapper, the error must name the exact ssh-copy-id command, including the
// fixture's port and user on 127.0.0.1.
TEST_F(RemotePreflightTest, RefusedKeyGivesTheCopyIdHint) {
  ScopedEnv path("PATH", testing::path_with_first(sshd().refused_wrapper_dir()));
  const std::string port = std::to_string(sshd().port());
  EXPECT_EQ(preflight_failure(sshd().target()),
            "Remote target " + sshd().target() + " is not ready for key-based SSH access.\n"
            "Run `ssh-copy-id -p " + port + " " + sshd().user() +
                "@127.0.0.1` and enter the remote login password to copy your public key.");
}

TEST_F(RemotePreflightTest, OtherFailuresReportWhatSshSaid) {
  // A port nobody listens on: connection refused, not an authentication problem.
  ScopedEnv path("PATH", testing::path_with_first(sshd().wrapper_dir()));
  // The target keeps the fixture user but points at port 1, so ssh fails to connect instead of
  // failing to authenticate.
  const std::string remote = sshd().user() + "@127.0.0.1:1";
  const std::string failure = preflight_failure(remote);
  EXPECT_NE(failure.find("Connection refused"), std::string::npos) << failure;
  // The copy-id hint is kept for authentication refusals; a connection error must pass ssh's own
  // words through instead.
  EXPECT_EQ(failure.find("ssh-copy-id"), std::string::npos) << failure;
}

// The fake ssh from the source tree is found first on PATH, and OPFORGE_FAKE_SSH_HANG makes it
// hang while connecting.
TEST(RemotePreflightLimits, AHostThatNeverAnswersTimesOut) {
  use_bundle_of_built_binary();
  ScopedEnv path("PATH", testing::path_with_first(testing::source_dir() / "tests/fakes/ssh"));
  ScopedEnv hang("OPFORGE_FAKE_SSH_HANG", "1");
  const auto started = std::chrono::steady_clock::now();
  // The message repeats the target exactly as given, user and port included.
  EXPECT_EQ(preflight_failure("dev@npu-box:2222"),
            "SSH preflight timed out while connecting to dev@npu-box:2222.");
  // The fake sleeps 30 s; the preflight must give up long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

// The interpreter is found before PATH is emptied, because real_python itself relies on PATH.
TEST(RemotePreflightLimits, MissingSshProgramIsExplained) {
  use_bundle_of_built_binary();
  const auto python = real_python();
  ASSERT_TRUE(python) << "python3 is needed for the skill scripts";
  const TempDir empty_bin;
  // OPFORGE_PYTHON supplies the interpreter explicitly, since the empty PATH below can no longer
  // provide python3.
  ScopedEnv interpreter("OPFORGE_PYTHON", python->string());
  // PATH holds only an empty temporary directory, so no ssh can be found and the preflight has to
  // report a missing client.
  ScopedEnv path("PATH", empty_bin.path().string());
  EXPECT_EQ(preflight_failure("dev@npu-box"),
            "ssh is not installed or not on PATH; install the OpenSSH client to use --remote.");
}

// Through the binary: the preflight runs before the handler, which here would
// otherwise stop with a usage error about the missing result files.
TEST_F(RemotePreflightTest, CommandLineStopsBeforeTheHandlerWhenThePreflightFails) {
  // Both result paths are missing on purpose, so whether the handler ran shows up as its usage
  // error.
  const std::vector<std::string> args{"compare-result", "--ref-result", "/nonexistent/ref_result.pt",
                                      "--new-result", "/nonexistent/new_result.pt", "--remote",
                                      sshd().target()};
  const auto refused = testing::run_opforge(
      args, {.env = {{"PATH", testing::path_with_first(sshd().refused_wrapper_dir())}}});
  // A failed preflight exits with 1, writes nothing to stdout, and prints the same hint as the
  // direct call, followed by a newline.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Remote target " + sshd().target() + " is not ready for key-based SSH access.\n"
                         "Run `ssh-copy-id -p " + std::to_string(sshd().port()) + " " + sshd().user() +
                         "@127.0.0.1` and enter the remote login password to copy your public key.\n");

  const auto ready = testing::run_opforge(
      args, {.env = {{"PATH", testing::path_with_first(sshd().wrapper_dir())}}});
  // Once the key is accepted, the preflight passes and the handler's missing-file check ends the
  // run with status 2.
  EXPECT_EQ(ready.exit_code, 2) << ready.err;
  EXPECT_NE(ready.err.find("Reference result path does not exist: /nonexistent/ref_result.pt"), std::string::npos)
      << ready.err;
}

// The remote target here comes only from the variable named by remote_target_env_name, not from
// --remote.
TEST(RemotePreflightCommandLine, TargetFromTheEnvironmentIsNotPreflighted) {
  use_bundle_of_built_binary();
  const std::string target_variable = remote_target_env_name();
  // An ssh that would hang for 30 s if anything ran it.
  const auto result = testing::run_opforge(
      {"compare-result", "--ref-result", "/nonexistent/ref_result.pt", "--new-result", "/nonexistent/new.pt"},
      {.env = {{"PATH", testing::path_with_first(testing::source_dir() / "tests/fakes/ssh")},
               {"OPFORGE_FAKE_SSH_HANG", "1"},
               {target_variable, "dev@npu-box:2222"}},
       .timeout_seconds = 25});
  // Status 2 with the handler's error, and no preflight text, shows that the hanging ssh never ran
  // within the 25 s timeout.
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("Reference result path does not exist"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("SSH preflight"), std::string::npos) << result.err;
}

// Parsing the target rejects port 70000 as outside 1 to 65535 and exits with 1; this needs no
// bundle or ssh on PATH.
TEST(RemotePreflightCommandLine, UnparsableRemoteEndsWithStatusOne) {
  const auto result = testing::run_opforge({"compare-result", "--ref-result", "/nonexistent/a.pt", "--new-result",
                                            "/nonexistent/b.pt", "--remote", "dev@npu-box:70000"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Invalid remote target 'dev@npu-box:70000': port '70000' must be a number between 1 and 65535.\n");
}

}  // namespace
}  // namespace opforge
