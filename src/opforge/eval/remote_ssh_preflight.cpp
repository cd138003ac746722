/*
 * Checks that a remote target accepts non-interactive, public-key SSH before anything depends on
 * it. The target string is parsed by the run-eval skill's parse_remote_spec into a user_host and
 * an optional port. That one parsed target feeds both the ssh argv, which runs `true` on the host,
 * and the ssh-copy-id hint. ensure_remote_ssh_ready runs the argv under a 10-second limit and
 * turns a timeout, a spawn failure, an authentication failure or any other non-zero exit into a
 * RuntimeError carrying the message to show.
 */
#include "opforge/eval/remote_ssh_preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

// The connect limit inside the command is 5 seconds; this bounds the whole run.
constexpr Seconds kPreflightLimit{10};

// A parsed target; port stays empty when the spec named none, and then no -p option is passed.
struct RemoteTarget {
  std::string user_host;
  std::optional<int> port;
};

// The run-eval skill owns the target syntax; a target it refuses is a ValueError.
RemoteTarget parse_remote_target(const std::string& remote) {
  const Json value = call_skill_function(skill_script_path("triton-npu-run-eval", "run_runtime"),
                                         "parse_remote_spec", Json::array({remote}));
  const auto malformed = [&] {
    return TypeError(fmt::format("parse_remote_spec returned an unexpected value: {}", value.dump()));
  };
  // A reply that is not an object with a string user_host is a TypeError that shows the raw reply,
  // because it breaks the skill's contract rather than being bad user input.
  if (!value.is_object() || !value.contains("user_host") || !value["user_host"].is_string()) {
    throw malformed();
  }
  RemoteTarget target{value["user_host"].get<std::string>(), std::nullopt};
  // A missing port and an explicit null both mean no port; any other non-integer value, such as a
  // port given as a string, is malformed.
  const Json port = value.value("port", Json(nullptr));
  if (port.is_number_integer()) {
    target.port = port.get<int>();
  } else if (!port.is_null()) {
    throw malformed();
  }
  return target;
}

std::vector<std::string> preflight_command(const RemoteTarget& target) {
  // BatchMode and zero password prompts make ssh fail instead of prompting, so a missing key shows
  // up as an exit code rather than a hang; ConnectTimeout keeps the connect inside the 10-second
  // overall limit.
  std::vector<std::string> command{"ssh",
                                   "-o", "BatchMode=yes",
                                   "-o", "PreferredAuthentications=publickey",
                                   "-o", "NumberOfPasswordPrompts=0",
                                   "-o", "ConnectTimeout=5"};
  if (target.port) {
    command.emplace_back("-p");
    command.push_back(std::to_string(*target.port));
  }
  // The host follows every option and `true` comes last, so ssh runs that no-op remotely and exits
  // 0 only when login worked; for example, port 2222 gives ssh ... -p 2222 user@host true.
  command.push_back(target.user_host);
  command.emplace_back("true");
  return command;
}

std::string copy_id_command(const RemoteTarget& target) {
  if (target.port) return fmt::format("ssh-copy-id -p {} {}", *target.port, target.user_host);
  return fmt::format("ssh-copy-id {}", target.user_host);
}


// Case-insensitive substring match on ssh's message; the bare "publickey" marker also catches the
// common "Permission denied (publickey)" line.
bool is_authentication_failure(const std::string& detail) {
  static constexpr std::array<const char*, 4> kMarkers{
      "permission denied", "publickey", "too many authentication failures",
      "no supported authentication methods available"};
  const std::string folded = ascii_lowered(detail);
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](const char* marker) { return folded.find(marker) != std::string::npos; });
}

}  // namespace

std::vector<std::string> build_remote_ssh_preflight_command(const std::string& remote) {
  return preflight_command(parse_remote_target(remote));
}

std::string format_ssh_copy_id_command(const std::string& remote) {
  return copy_id_command(parse_remote_target(remote));
}

void ensure_remote_ssh_ready(const std::string& remote) {
  const RemoteTarget target = parse_remote_target(remote);
  SpawnOptions options;
  options.argv = preflight_command(target);
  const CapturedRun run = run_captured(options, kPreflightLimit);

  // Timeout and spawn failure are checked before the exit code because neither outcome has one.
  if (std::holds_alternative<TimedOut>(run.outcome)) {
    throw RuntimeError(fmt::format("SSH preflight timed out while connecting to {}.", remote));
  }
  if (const auto* failed = std::get_if<SpawnFailed>(&run.outcome)) {
    // ENOENT from the spawn means the ssh binary was not found, which gets an install hint instead
    // of the errno text.
    if (failed->error_number == ENOENT) {
      throw RuntimeError("ssh is not installed or not on PATH; install the OpenSSH client to use --remote.");
    }
    throw RuntimeError(fmt::format("Unable to run ssh for the SSH preflight: {}", std::strerror(failed->error_number)));
  }
  // Only exit 0 from the remote `true` returns; a non-zero exit falls through to the failure
  // message.
  if (const auto* exited = std::get_if<Exited>(&run.outcome); exited != nullptr && exited->code == 0) {
    return;
  }

  // The message prefers stderr, then stdout, then a generic line, so the thrown error is never
  // empty.
  std::string detail(trim_blanks(run.stderr_text));
  if (detail.empty()) detail = trim_blanks(run.stdout_text);
  if (detail.empty()) detail = fmt::format("SSH preflight failed for {}.", remote);
  // An authentication failure is the one case with a remedy, so it names the ssh-copy-id command
  // built from the same parsed target, port included.
  if (is_authentication_failure(detail)) {
    throw RuntimeError(fmt::format(
        "Remote target {} is not ready for key-based SSH access.\n"
        "Run `{}` and enter the remote login password to copy your public key.",
        remote, copy_id_command(target)));
  }
  throw RuntimeError(detail);
}

}  // namespace opforge
