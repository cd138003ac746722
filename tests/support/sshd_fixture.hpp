#pragma once
// A real sshd on 127.0.0.1 for tests of remote execution: throw-away host and
// user keys, its own configuration, publickey authentication only, stopped
// when the object dies.
//
// ssh takes ~/.ssh from the passwd entry, not from $HOME, so tests cannot
// point it at the test key through the environment. Instead the server writes
// wrapper directories holding `ssh` and `scp` scripts that run the real
// programs with `-F <config>`; put one first on PATH for the code under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "opforge/process/child_process.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

// The OpenSSH programs are not installed: tests skip rather than fail.
class SshdUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SshdServer {
 public:
  // Starts sshd and waits (bounded) until it greets clients. Throws
  // SshdUnavailable when a program is missing, std::runtime_error (with the
  // server log) when sshd does not come up.
  SshdServer();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  // "user@127.0.0.1:port", the --remote text for this server.
  [[nodiscard]] std::string target() const;
  // ssh/scp authenticating with the key sshd accepts.
  [[nodiscard]] fs::path wrapper_dir() const { return dir_ / "bin"; }
  // ssh/scp offering only a key that is not in authorized_keys.
  [[nodiscard]] fs::path refused_wrapper_dir() const { return dir_ / "bin-refused"; }
  // sshd's own log, for failure messages.
  [[nodiscard]] std::string log() const;

 private:
  void write_client_setup(const fs::path& bin_dir, const std::string& key_name) const;
  bool start_on_free_port();

  TempDir dir_;
  std::string user_;
  int port_ = 0;
  ChildProcess sshd_;
  ChildProcess watchdog_;
};

// `dir` in front of our PATH.
std::string path_with_first(const fs::path& dir);

// Sets (or, with an absent value, removes) one variable of our own
// environment for a scope; code under test that spawns ssh reads it there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// One server per test suite, shared by its tests; tests skip when the OpenSSH
// programs are missing and fail when sshd cannot start.
class SshdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static SshdServer& sshd() { return *server_; }

 private:
  static std::unique_ptr<SshdServer> server_;
  static std::string skip_reason_;
  static std::string failure_;
};

}  // namespace opforge::testing
