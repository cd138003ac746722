/*
 * Starts `codex app-server` with piped stdin and stdout, sends three JSON lines in one write
 * (initialize, the initialized notice, hooks/list for the workdir), then reads reply lines until
 * the one with id 2 arrives, the deadline passes or the unread text grows past 8 MiB. The server's
 * stdin is closed and the process terminated before the reply is inspected, so the child does not
 * outlive the call. A missing reply, or one without an object "result", becomes a failure text;
 * otherwise only the listed hooks whose command is one of ours are kept.
 */
#include "opforge/agents/codex/codex_hook_trust.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "opforge/core/json_depth.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the hooks/list reply; initialize uses id 1, so its reply is read and dropped.
constexpr int kHooksListId = 2;
// Bound on buffered text still waiting for a line feed; past it the read gives up.
constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// Loops over partial writes; EINTR retries, while an error or a zero-byte write returns false so
// the caller skips reading.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

std::string requests_for(const std::filesystem::path& workdir) {
  const Json initialize = {
      {"id", 1},
      {"method", "initialize"},
      {"params", {{"clientInfo", {{"name", "opforge"}, {"version", "1"}}}}}};
  const Json initialized = {{"method", "initialized"}};
  const Json hooks_list = {{"id", kHooksListId},
                           {"method", "hooks/list"},
                           {"params", {{"cwds", Json::array({workdir.string()})}}}};
  // Each message is one compact JSON text ended by a line feed, the same framing the reply reader
  // splits on.
  return initialize.dump() + "\n" + initialized.dump() + "\n" + hooks_list.dump() + "\n";
}

// Reads reply lines until the hooks/list answer arrives; absent at end of
// output, after the deadline or past a sane size.
std::optional<Json> read_hooks_list_reply(int fd, Clock::time_point deadline) {
  std::string pending;
  char buffer[4096];
  while (true) {
    // Every complete line already buffered is tried before blocking again; unparsable lines and
    // other ids are dropped. A chunk holding the id 1 reply and then the id 2 reply returns on the
    // second pass without another read.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const Json message = parse_json_or_discarded(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      if (message.is_object() && message.value("id", Json()) == kHooksListId) return message;
    }
    // Recomputed on each pass, so many short reads cannot stretch the total wait past the
    // deadline.
    const Seconds left = std::chrono::duration_cast<Seconds>(deadline - Clock::now());
    if (left.count() <= 0 || pending.size() > kMaxReplyBytes) return std::nullopt;
    // Wakes on an interrupt: the server may ignore SIGTERM and SIGINT for
    // the whole limit, and we must not sit under it while our caller's
    // clean-up waits.
    if (!wait_readable(fd, left.count())) return std::nullopt;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Zero means the server closed its stdout; any error other than EINTR also ends the wait.
    if (count <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(count));
  }
}

// Our hooks among those listed: the command must be one we configured.
void collect_our_hooks(const Json& result, const std::vector<std::string>& commands,
                       CodexHookTrustAnswer& answer) {
  // Tolerates any shape: a missing or mistyped member skips that entry instead of failing the
  // listing.
  const Json data = result.value("data", Json::array());
  if (!data.is_array()) return;
  for (const Json& entry : data) {
    const Json hooks = entry.is_object() ? entry.value("hooks", Json::array()) : Json::array();
    if (!hooks.is_array()) continue;
    for (const Json& hook : hooks) {
      if (!hook.is_object()) continue;
      const Json command = hook.value("command", Json());
      const Json key = hook.value("key", Json());
      const Json hash = hook.value("currentHash", Json());
      if (!command.is_string() || !key.is_string() || !hash.is_string()) continue;
      if (std::find(commands.begin(), commands.end(), command.get<std::string>()) == commands.end()) {
        continue;
      }
      // Both vectors grow together, so index i of trusted and of listed_commands describe the same
      // hook.
      answer.trusted.push_back({key.get<std::string>(), hash.get<std::string>()});
      answer.listed_commands.push_back(command.get<std::string>());
    }
  }
}

}  // namespace

CodexHookTrustAnswer request_codex_hook_trust(const std::string& executable,
                                              const std::filesystem::path& workdir,
                                              const std::vector<std::string>& config_overrides,
                                              const std::vector<std::string>& our_commands,
                                              double limit_seconds) {
  SpawnOptions options;
  // The overrides follow app-server so that the server sees the hook configuration the run will
  // launch with.
  options.argv = {executable, "app-server"};
  options.argv.insert(options.argv.end(), config_overrides.begin(), config_overrides.end());
  options.cwd = workdir;
  options.stdin_mode = StreamMode::pipe;
  options.stdout_mode = StreamMode::pipe;
  options.stderr_mode = StreamMode::null;
  ChildProcess server;
  // A spawn failure becomes a failure answer rather than an exception.
  try {
    server = spawn_process(options);
  } catch (const SpawnError& error) {
    CodexHookTrustAnswer failed;
    failed.failure = error.what();
    return failed;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(limit_seconds));
  std::optional<Json> reply;
  // If the write fails, no read is tried and the reply stays absent.
  if (write_all(server.stdin_pipe().get(), requests_for(workdir))) {
    reply = read_hooks_list_reply(server.stdout_pipe().get(), deadline);
  }
  // Closing our end of stdin first signals end of input, before terminate is called with a
  // one-second bound.
  server.stdin_pipe().reset();
  server.terminate(Seconds(1));

  CodexHookTrustAnswer answer;
  if (!reply) {
    answer.failure = "codex app-server gave no hooks/list answer";
    return answer;
  }
  // A JSON-RPC error reply carries "error" instead of "result"; its message is used when it is a
  // string.
  if (!reply->contains("result") || !(*reply)["result"].is_object()) {
    const Json error = reply->value("error", Json::object());
    const Json message = error.is_object() ? error.value("message", Json()) : Json();
    answer.failure = "codex app-server refused hooks/list: " +
                     (message.is_string() ? message.get<std::string>() : std::string("no result"));
    return answer;
  }
  collect_our_hooks((*reply)["result"], our_commands, answer);
  return answer;
}

}  // namespace opforge
