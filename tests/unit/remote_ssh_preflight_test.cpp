/*
 * Pins three behaviours. First, how a remote target string becomes the non-interactive ssh
 * preflight argv and the ssh-copy-id hint. Second, which target texts the run-eval skill's own
 * parser accepts or refuses. Third, how ensure_remote_ssh_ready turns ssh's exit code and output
 * into readiness or an error message. The preflight helper builds every expected argv from one
 * fixed option prefix. The fake-ssh fixture puts a scripted ssh first on PATH and steers its exit
 * code, its output and where it records its argv through environment variables, so no real
 * connection is made.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/eval/remote_ssh_preflight.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Takes tail by value and appends it after the fixed batch-mode options. For example, {"npu-box",
// "true"} yields the eight option words, then npu-box, then true.
std::vector<std::string> preflight(std::vector<std::string> tail) {
  std::vector<std::string> command{"ssh", "-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey",
                                   "-o", "NumberOfPasswordPrompts=0", "-o", "ConnectTimeout=5"};
  command.insert(command.end(), tail.begin(), tail.end());
  return command;
}

TEST(RemoteSshPreflightCommand, PutsThePortBeforeTheHostInCommandAndHint) {
  EXPECT_EQ(build_remote_ssh_preflight_command("npu-box"), preflight({"npu-box", "true"}));
  EXPECT_EQ(build_remote_ssh_preflight_command("dev@npu-box"), preflight({"dev@npu-box", "true"}));
  EXPECT_EQ(build_remote_ssh_preflight_command("dev@npu-box:2222"),
            preflight({"-p", "2222", "dev@npu-box", "true"}));
  EXPECT_EQ(build_remote_ssh_preflight_command("ssh://dev@10.0.0.7:22"),
            preflight({"-p", "22", "dev@10.0.0.7", "true"}));

  EXPECT_EQ(format_ssh_copy_id_command("dev@npu-box"), "ssh-copy-id dev@npu-box");
  EXPECT_EQ(format_ssh_copy_id_command("dev@npu-box:2222"), "ssh-copy-id -p 2222 dev@npu-box");
  EXPECT_EQ(format_ssh_copy_id_command("npu-box:2222"), "ssh-copy-id -p 2222 npu-box");
}

// The target syntax belongs to the run-eval skill; this pins what it accepts.
TEST(RemoteSpecSyntax, AcceptsTheDocumentedFormsAndRefusesUnsafeText) {
  // The parser is the skill script's parse_remote_spec, run through call_skill_function, so these
  // expectations hold for the script itself.
  const fs::path script = skill_script_path("triton-npu-run-eval", "run_runtime");
  const auto parse = [&](const std::string& text) {
    return call_skill_function(script, "parse_remote_spec", Json::array({text}));
  };
  const std::vector<std::pair<std::string, Json>> accepted{
      {"host", {{"user_host", "host"}, {"port", nullptr}}},
      {"user@host", {{"user_host", "user@host"}, {"port", nullptr}}},
      {"host:2222", {{"user_host", "host"}, {"port", 2222}}},
      {"user@npu-01.lab_a:65535", {{"user_host", "user@npu-01.lab_a"}, {"port", 65535}}},
      {"ssh://user@host:1", {{"user_host", "user@host"}, {"port", 1}}},
      {"ssh://host", {{"user_host", "host"}, {"port", nullptr}}},
  };
  for (const auto& [text, want] : accepted) EXPECT_EQ(parse(text), want) << text;

  // Each message only has to appear as a substring of the error. 'a@b@c' splits at its first '@',
  // leaving host 'b@c'. A text with both whitespace and a leading '-' reports the whitespace.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"", "Remote target must not be empty."},
      {"user@host:0", "port '0' must be a number between 1 and 65535"},
      {"user@host:65536", "port '65536' must be a number between 1 and 65535"},
      {"user@host:ssh", "port 'ssh' must be a number"},
      {"host:", "port '' must be a number"},
      {"user@ho st", "must not contain whitespace"},
      {"host\n", "must not contain whitespace"},
      {"-oProxyCommand=touch /tmp/x", "must not contain whitespace"},
      {"-oProxyCommand=id", "must not start with '-'"},
      {"ssh://-oProxyCommand=id", "host '-oProxyCommand=id'"},
      {"user@-host", "host '-host'"},
      {"-user@host", "must not start with '-'"},
      {"a@b@c", "host 'b@c'"},
      {"host;reboot", "host 'host;reboot'"},
      {"us$er@host", "user name 'us$er'"},
      {"@host", "user name ''"},
      {"user@", "host ''"},
      {"ssh://", "expected host, user@host"},
  };
  // A refused text must throw ValueError. ADD_FAILURE records an accepted text without ending the
  // loop, and an exception of another type escapes and fails the test.
  for (const auto& [text, message] : refused) {
    try {
      parse(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
          << text << " -> " << error.what();
    }
  }
}

// Parse failures surface as ValueError from both entry points, apart from the RuntimeError that
// the readiness checks below produce.
TEST(RemoteSshPreflightCommand, UnparsableTargetIsAValueError) {
  EXPECT_THROW(build_remote_ssh_preflight_command("user@host:99999"), ValueError);
  EXPECT_THROW(ensure_remote_ssh_ready("-oProxyCommand=id"), ValueError);
}

// ensure_remote_ssh_ready against the scriptable fake ssh of tests/fakes.
class PreflightWithFakeSsh : public ::testing::Test {
 protected:
  // Returns the RuntimeError text, or "<ready>" when the call returns normally; a ValueError is
  // not caught here and fails the test.
  std::string failure_of(const std::string& remote) {
    try {
      ensure_remote_ssh_ready(remote);
    } catch (const RuntimeError& error) {
      return error.what();
    }
    return "<ready>";
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before args_ names a file inside it.
  // Both ScopedEnv members put PATH and the argv variable back when the fixture ends.
  ScopedEnv path_{"PATH", testing::path_with_first(testing::source_dir() / "tests/fakes/ssh")};
  ScopedEnv args_{"OPFORGE_FAKE_SSH_ARGS", (dir_ / "argv").string()};
};

TEST_F(PreflightWithFakeSsh, ReadyWhenSshExitsZeroAfterRunningTheExactCommand) {
  ScopedEnv exit_code("OPFORGE_FAKE_SSH_EXIT", "0");
  EXPECT_EQ(failure_of("dev@npu-box:2222"), "<ready>");
  std::string expected;
  // The fake records one argument per line and leaves out the program name, so "ssh" is skipped
  // and every other word ends with a newline.
  for (const auto& word : preflight({"-p", "2222", "dev@npu-box", "true"})) {
    if (word != "ssh") expected += word + "\n";
  }
  EXPECT_EQ(testing::read_file(dir_ / "argv"), expected);
}

TEST_F(PreflightWithFakeSsh, ClassifiesWhatSshReports) {
  struct Case {
    std::string remote, stdout_text, stderr_text, want;
  };
  // Permission denied, too many authentication failures and no supported methods all map to the
  // ssh-copy-id hint. Otherwise the trimmed stderr is used, then the trimmed stdout, and then a
  // generic message when both are blank.
  const std::vector<Case> cases{
      {"dev@npu-box:2222", "", "dev@npu-box: Permission denied (publickey,password).\r\n",
       "Remote target dev@npu-box:2222 is not ready for key-based SSH access.\n"
       "Run `ssh-copy-id -p 2222 dev@npu-box` and enter the remote login password to copy your public key."},
      {"npu-box", "", "Received disconnect from 10.0.0.7 port 22:2: Too many authentication failures\n",
       "Remote target npu-box is not ready for key-based SSH access.\n"
       "Run `ssh-copy-id npu-box` and enter the remote login password to copy your public key."},
      {"npu-box", "", "No supported authentication methods available (server sent: )\n",
       "Remote target npu-box is not ready for key-based SSH access.\n"
       "Run `ssh-copy-id npu-box` and enter the remote login password to copy your public key."},
      {"npu-box", "ignored\n", "  ssh: Could not resolve hostname npu-box: Name or service not known\n",
       "ssh: Could not resolve hostname npu-box: Name or service not known"},
      {"npu-box", "  only on stdout \n", "", "only on stdout"},
      {"npu-box", " \n", "\n", "SSH preflight failed for npu-box."},
  };
  // Exit 255 is set once for all cases. Each iteration's ScopedEnv pair replaces the two output
  // variables and restores them when the iteration's scope ends.
  ScopedEnv exit_code("OPFORGE_FAKE_SSH_EXIT", "255");
  for (const auto& c : cases) {
    ScopedEnv out("OPFORGE_FAKE_SSH_STDOUT", c.stdout_text);
    ScopedEnv err("OPFORGE_FAKE_SSH_STDERR", c.stderr_text);
    EXPECT_EQ(failure_of(c.remote), c.want) << c.stderr_text;
  }
}

}  // namespace
}  // namespace opforge
