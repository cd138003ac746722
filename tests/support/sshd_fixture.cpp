/*
 * Runs a private sshd on loopback for tests. The SshdServer constructor checks the OpenSSH
 * programs and makes three ed25519 keys in its temporary directory. It authorizes only user_key,
 * writes two client wrapper directories, then tries up to three free ports until sshd answers with
 * an SSH banner. A shell watchdog signals sshd's process group once the test process is gone, and
 * the destructor terminates both children. SshdTest builds one server per suite: SshdUnavailable
 * becomes a skip reason, any other exception becomes a failure, and SetUp reports either one
 * before each test.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "opforge/core/environment.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

void require_program(const char* path) {
  // X_OK checks that the program exists and that we may execute it.
  if (::access(path, X_OK) != 0) {
    throw SshdUnavailable(std::string(path) +
                          " is not installed (install openssh-server and openssh-client, see scripts/install-deps)");
  }
}

std::string current_user() {
  // The name is copied into the returned string right away, before any later passwd lookup can
  // reuse the entry.
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) throw std::runtime_error("no passwd entry for the current user");
  return entry->pw_name;
}

void make_key(const fs::path& path) {
  SpawnOptions options;
  // -N "" gives the key no passphrase, so ssh in BatchMode can use it unattended. -f names the
  // private key file, and its public half goes to the same path plus .pub.
  options.argv = {kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "opforge-test", "-f", path.string()};
  const CapturedRun run = run_captured(options, Seconds(30));
  // A timeout or a signal leaves no Exited outcome and also counts as failure.
  const auto* exited = std::get_if<Exited>(&run.outcome);
  if (exited == nullptr || exited->code != 0) {
    throw std::runtime_error("ssh-keygen failed: " + run.stderr_text);
  }
}

// A port the kernel just handed out; sshd binds it a moment later, and a lost
// race only costs a retry.
int free_loopback_port() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. UniqueFd
  // closes the socket on return, which frees the port for sshd.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (!socket_fd.valid() || ::bind(socket_fd.get(), generic, length) != 0 ||
      ::getsockname(socket_fd.get(), generic, &length) != 0) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  return ntohs(address.sin_port);
}

// True once something on the port sends an SSH identification line.
bool greets_with_ssh_banner(int port) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  pollfd ready{socket_fd.get(), POLLIN, 0};
  // Waits at most 2000 ms for data, so a listener that stays silent counts as not ready.
  if (::poll(&ready, 1, 2000) <= 0) return false;
  char banner[4] = {};
  // A short first read of fewer than 4 bytes also returns false; the caller simply tries again.
  return ::recv(socket_fd.get(), banner, sizeof banner, 0) == 4 && std::string(banner, 4) == "SSH-";
}

}  // namespace

SshdServer::SshdServer() {
  for (const char* program : {kSshd, kSsh, kScp, kKeygen}) require_program(program);
  user_ = current_user();
  // sshd refuses to start as root without its privilege separation directory.
  if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
    // Errors are ignored here. If the directory is still missing, the failure shows up as sshd not
    // starting.
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ignored);
  }
  make_key(dir_ / "host_key");
  make_key(dir_ / "user_key");
  make_key(dir_ / "refused_key");
  // Only user_key's public half is authorized, so refused_key, offered by the refused wrappers, is
  // rejected.
  write_file(dir_ / "authorized_keys", read_file(dir_ / "user_key.pub"));
  write_client_setup(wrapper_dir(), "user_key");
  write_client_setup(refused_wrapper_dir(), "refused_key");
  // Retrying covers the race in which another process takes the chosen port before sshd binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_on_free_port()) return;
  }
  throw std::runtime_error("sshd did not start; its log:\n" + log());
}

SshdServer::~SshdServer() {
  // The watchdog is stopped too, because it would otherwise keep polling the test process.
  if (sshd_.running()) sshd_.terminate();
  if (watchdog_.running()) watchdog_.terminate();
}

bool SshdServer::start_on_free_port() {
  port_ = free_loopback_port();
  const fs::path config = dir_ / "sshd_config";
  // StrictModes no skips sshd's ownership checks on the key files in the temporary directory.
  // PermitRootLogin prohibit-password still allows key login when the tests run as root.
  write_file(config, "ListenAddress 127.0.0.1\n"
                     "Port " + std::to_string(port_) + "\n"
                     "HostKey " + (dir_ / "host_key").string() + "\n"
                     "PidFile " + (dir_ / "sshd.pid").string() + "\n"
                     "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
                     "StrictModes no\n"
                     "UsePAM no\n"
                     "PubkeyAuthentication yes\n"
                     "AuthenticationMethods publickey\n"
                     "PasswordAuthentication no\n"
                     "KbdInteractiveAuthentication no\n"
                     "PermitRootLogin prohibit-password\n"
                     "LogLevel VERBOSE\n");
  SpawnOptions options;
  // -D keeps sshd in the foreground, so the spawned child is sshd itself. -E sends its log to the
  // file that log() reads.
  options.argv = {kSshd, "-D", "-f", config.string(), "-E", (dir_ / "sshd.log").string()};
  options.stdout_mode = StreamMode::null;
  options.stderr_mode = StreamMode::null;
  sshd_ = spawn_process(options);
  // sshd outlives a test process killed by a timeout unless something watches.
  SpawnOptions watch;
  // "sshd-watchdog" fills $0, $1 is the test process id and $2 is sshd's pid. kill -0 only tests
  // whether the process exists; once the test process is gone, TERM goes to process group $2.
  watch.argv = {"/bin/sh", "-c",
                "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; kill -TERM \"-$2\" 2>/dev/null",
                "sshd-watchdog", std::to_string(::getpid()), std::to_string(sshd_.pid())};
  watchdog_ = spawn_process(watch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sshd_.poll()) return false;  // exited: bad config or the port was taken
    if (greets_with_ssh_banner(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ten seconds without a banner: this sshd is stopped, and the constructor moves on to a new
  // port.
  sshd_.terminate();
  return false;
}

void SshdServer::write_client_setup(const fs::path& bin_dir, const std::string& key_name) const {
  const fs::path config = bin_dir / "ssh_config";
  // A private known_hosts file with StrictHostKeyChecking no accepts the throwaway host key
  // without touching the user's files. BatchMode keeps ssh from prompting.
  write_file(config, "Host *\n"
                     "  IdentityFile " + (dir_ / key_name).string() + "\n"
                     "  IdentitiesOnly yes\n"
                     "  IdentityAgent none\n"
                     "  BatchMode yes\n"
                     "  UserKnownHostsFile " + (dir_ / "known_hosts").string() + "\n"
                     "  GlobalKnownHostsFile /dev/null\n"
                     "  StrictHostKeyChecking no\n"
                     "  LogLevel ERROR\n");
  // ssh rejects a configuration file that others may write.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& [name, program] : {std::pair{"ssh", kSsh}, std::pair{"scp", kScp}}) {
    // Each wrapper execs the real program with -F and passes every argument through unchanged.
    write_file(bin_dir / name, std::string("#!/bin/sh\nexec ") + program + " -F '" + config.string() + "' \"$@\"\n",
               true);
  }
}

std::string SshdServer::target() const { return user_ + "@127.0.0.1:" + std::to_string(port_); }

std::string SshdServer::log() const { return read_file(dir_ / "sshd.log"); }

std::string path_with_first(const fs::path& dir) {
  const auto path = get_env("PATH");
  // An unset or empty PATH gives dir alone, with no trailing empty entry. For example, /tmp/x/bin
  // with PATH /usr/bin gives "/tmp/x/bin:/usr/bin".
  return dir.string() + (path && !path->empty() ? ":" + *path : "");
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::unique_ptr<SshdServer> SshdTest::server_;
std::string SshdTest::skip_reason_;
std::string SshdTest::failure_;

void SshdTest::SetUpTestSuite() {
  try {
    server_ = std::make_unique<SshdServer>();
  } catch (const SshdUnavailable& error) {
    skip_reason_ = error.what();
  } catch (const std::exception& error) {
    // Any other failure, such as sshd never greeting, is kept so that every test in the suite
    // fails with this message.
    failure_ = error.what();
  }
}

void SshdTest::TearDownTestSuite() {
  // Statics are shared by every suite built on this fixture, so clearing them keeps one suite's
  // skip or failure out of the next.
  server_.reset();
  skip_reason_.clear();
  failure_.clear();
}

void SshdTest::SetUp() {
  // GTEST_SKIP and ASSERT_TRUE both return from SetUp, so the test body never runs while server_
  // is null and sshd() is never reached.
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_TRUE(failure_.empty()) << failure_;
}

}  // namespace opforge::testing
