/*
 * Runs the OpenHands backend through a Python bridge child. It writes one JSON request line to the
 * child's standard input and reads JSON lines back from its standard output. OpenHandsRunner::run
 * checks the interpreter version and the settings in the environment, then hands off to BridgeRun.
 * BridgeRun shows or collects the event texts, keeps a tail of standard error, and turns the final
 * message, an error message or no result into an AgentResult. Each text from the child that is
 * shown, logged or returned first goes through a Redactor built from the API key.
 */
#include "opforge/agents/openhands_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/json_members.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/secret_redaction.hpp"
#include "opforge/core/show_output_log.hpp"
#include "opforge/core/visible_controls.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/skills/bundle.hpp"

namespace opforge {
namespace {

constexpr Seconds kVersionProbeLimit{30};
// How long the child may take to exit after both of its output pipes have closed before it is
// terminated.
constexpr Seconds kExitGrace{10};
// The interrupt pipe is polled as well, so this timeout only sets how often the loop wakes when
// nothing happens.
constexpr int kPollMilliseconds = 200;
// Passed to RedactedTail as the limit on the standard error it keeps for failure messages.
constexpr std::size_t kStderrTailLimit = 4000;

std::string trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

AgentResult failure(const std::string& message) {
  AgentResult result;
  result.return_code = 1;
  result.stderr_text = message;
  return result;
}

// The interpreter's major and minor version, or a failure text.
void require_python_312(const std::string& python) {
  SpawnOptions probe;
  probe.argv = {python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"};
  // Example: an output of "3.12\n" trims to "3.12", giving dot 1, major 3 and minor 12, which
  // passes. An output of "3" has no dot, so minor is 0 and the check fails as 3.0. An empty output
  // makes stoi throw, which gives the "cannot tell" error.
  const CapturedRun run = run_captured(probe, kVersionProbeLimit);
  if (const auto* failed = std::get_if<SpawnFailed>(&run.outcome)) {
    throw RuntimeError(fmt::format("cannot start the Python interpreter {}: {}", python,
                                   std::strerror(failed->error_number)));
  }
  const std::string version = trimmed(run.stdout_text);
  const std::size_t dot = version.find('.');
  int major = 0;
  int minor = 0;
  try {
    major = std::stoi(version.substr(0, dot));
    minor = dot == std::string::npos ? 0 : std::stoi(version.substr(dot + 1));
  } catch (const std::exception&) {
    throw RuntimeError(fmt::format("cannot tell the version of the Python interpreter {}", python));
  }
  // Only this case raises OpenHandsSetupError, whose message run() passes on unchanged. Every
  // other problem is a RuntimeError, which run() prefixes and redacts.
  if (major < 3 || (major == 3 && minor < 12)) {
    throw OpenHandsSetupError("OpenHands backend requires Python 3.12 or newer.");
  }
}

// One conversation in the bridge child, its messages handed on as they come.
class BridgeRun {
 public:
  // request_ and redact_ are held by reference, so a BridgeRun must not outlive the request or the
  // Redactor it was given.
  BridgeRun(const AgentRequest& request, bool streaming, OutputSink& out, std::ostream* log,
            const Redactor& redact)
      : request_(request), streaming_(streaming), out_(out), log_(log), redact_(redact),
        stderr_tail_(redact, kStderrTailLimit) {}

  AgentResult run(const std::string& python, const OpenHandsSettings& settings) {
    SpawnOptions spawn;
    spawn.argv = {python, (libexec_root() / kOpenHandsBridgeScript).string()};
    spawn.cwd = request_.workdir;
    // The child inherits the current environment with extra_env laid over it. The key and model
    // are set afterwards, so they override any same-named extra_env entries.
    EnvironmentMap environment = current_environment();
    if (request_.extra_env) {
      for (const auto& [name, value] : *request_.extra_env) environment[name] = value;
    }
    // The key goes through the environment only, never the command line.
    environment["LLM_API_KEY"] = settings.api_key;
    environment["OPFORGE_OPENHANDS_MODEL"] = settings.model;
    if (settings.base_url) {
      environment["OPFORGE_OPENHANDS_BASE_URL"] = *settings.base_url;
    } else {
      // Erased when unset, so a value inherited from the parent environment does not reach the
      // bridge.
      environment.erase("OPFORGE_OPENHANDS_BASE_URL");
    }
    spawn.environment = environment;
    spawn.stdin_mode = StreamMode::pipe;
    spawn.stdout_mode = StreamMode::pipe;
    spawn.stderr_mode = StreamMode::pipe;
    ChildProcess child = spawn_process(spawn);

    // The whole request is one JSON line: the absolute workspace and the prompt.
    Json message = Json::object();
    message["workspace"] = absolute_path(request_.workdir).string();
    message["prompt"] = request_.prompt;
    send_request(child, dumps(message) + "\n");
    relay(child);

    // relay returns only after both output pipes have closed.
    std::optional<ChildOutcome> outcome = child.wait_for(kExitGrace);
    if (!outcome) outcome = child.terminate();

    // An error message takes precedence over a final text. A "setup" error is shown as it is,
    // apart from redaction, and any other kind gets the backend prefix.
    if (error_) {
      return failure(error_->first == "setup" ? redact_(error_->second)
                                              : "OpenHands backend failed: " + redact_(error_->second));
    }
    // Example: if the child exits with status 2 and its trimmed standard error is "boom", the
    // message ends "(exit status 2): boom". With no standard error it ends at the closing
    // parenthesis.
    if (!final_text_) {
      const std::string detail = trimmed(stderr_tail_.text());
      return failure(fmt::format("OpenHands backend failed: the OpenHands bridge ended without a "
                                 "result (exit status {}){}{}",
                                 outcome_return_code(*outcome), detail.empty() ? "" : ": ", detail));
    }
    return finish();
  }

 private:
  // Retries partial writes and writes interrupted by EINTR, and stops at the first other failure.
  // Closing stdin afterwards lets the child see end of input.
  static void send_request(ChildProcess& child, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t wrote = ::write(child.stdin_pipe().get(), text.data() + sent, text.size() - sent);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;  // the child is gone; its output tells why
      sent += static_cast<std::size_t>(wrote);
    }
    child.stdin_pipe().reset();
  }

  void relay(ChildProcess& child) {
    // Entries for closed streams hold a negative descriptor, which poll ignores. The loop ends
    // once both streams are closed.
    UniqueFd* streams[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
    std::string pending;
    while (streams[0]->valid() || streams[1]->valid()) {
      pollfd fds[3] = {{streams[0]->get(), POLLIN, 0}, {streams[1]->get(), POLLIN, 0},
                       {interrupt_wake_fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 3, kPollMilliseconds);
      // This is checked after every wake-up, timeouts included. The child is terminated first, so
      // no bridge process is left behind when the interruption unwinds.
      if (pending_interrupt() != 0) {
        child.terminate();
        throw_if_interrupted();
      }
      // On a timeout or a poll error the loop simply polls again.
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[8192];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End of file, or a read error, closes only that stream.
        if (got <= 0) {
          streams[i]->reset();
          continue;
        }
        // Standard output is split into lines, and an unfinished tail waits in pending. Example:
        // the chunks "{\"a\"" and ":1}\n{" hand on one line and leave "{" pending.
        if (i == 0) {
          pending.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            handle_line(pending.substr(0, end));
            pending.erase(0, end + 1);
          }
        } else {
          stderr_tail_.append(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
      }
    }
    // A last line without a newline is still handled unless it is blank.
    if (!trimmed(pending).empty()) handle_line(pending);
  }

  // Lines that are not JSON objects are ignored, so other prints from the child cannot break the
  // run. A later "final" or "error" message replaces an earlier one. An "event" message with empty
  // text is dropped.
  void handle_line(const std::string& line) {
    Json message;
    try {
      message = parse_json(line);
    } catch (const ValueError&) {
      return;  // not one of ours
    }
    if (!message.is_object()) return;
    const std::string type = string_member(message, "type");
    const std::string text = string_member(message, "text");
    if (type == "event" && !text.empty()) {
      on_event_text(with_visible_controls(redact_(text)));
    } else if (type == "final") {
      final_text_ = with_visible_controls(redact_(text));
    } else if (type == "error") {
      error_ = {string_member(message, "kind", "failure"), with_visible_controls(string_member(message, "message"))};
    }
  }

  // When streaming, each text is shown at once; otherwise it is kept for finish().
  void on_event_text(const std::string& text) {
    saw_output_ = true;
    if (streaming_) {
      show(text);
    } else {
      collected_.push_back(text);
    }
  }

  // Adds a missing trailing newline, flushes the console and copies the same text to the
  // show-output log.
  void show(std::string text) {
    if (text.empty() || text.back() != '\n') text += '\n';
    out_.write(text);
    out_.flush();
    write_show_output_chunk(log_, text);
  }

  // When streaming, the final text is shown only if no event text was shown. Otherwise the result
  // holds the collected texts joined by newlines, for example ["a", "b"] gives "a\nb", or the
  // final text when nothing was collected. Callers reach this only when a final text exists.
  AgentResult finish() {
    AgentResult result;
    if (streaming_) {
      if (!saw_output_ && !final_text_->empty()) show(*final_text_);
      return result;
    }
    if (collected_.empty()) {
      result.stdout_text = *final_text_;
      return result;
    }
    for (std::size_t i = 0; i < collected_.size(); ++i) {
      if (i > 0) result.stdout_text += '\n';
      result.stdout_text += collected_[i];
    }
    return result;
  }

  const AgentRequest& request_;
  bool streaming_;
  OutputSink& out_;
  std::ostream* log_;
  // Whatever the child says passes through here: the key never reaches the
  // console, the log or an error text, even when the SDK or the model echoes it.
  const Redactor& redact_;
  // Set by the first event text that is handed on.
  bool saw_output_ = false;
  std::vector<std::string> collected_;
  std::optional<std::string> final_text_;
  // Holds the kind (which defaults to "failure") and the message.
  std::optional<std::pair<std::string, std::string>> error_;
  RedactedTail stderr_tail_;
};

}  // namespace

// Only one suffix is removed. Example: "x/v1/chat/completions//" loses its slashes and then the
// suffix, giving "x/v1". "a//chat/completions" gives "a/".
std::string normalize_openhands_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kSuffix = "/chat/completions";
  if (url.size() >= kSuffix.size() && url.compare(url.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    url.erase(url.size() - kSuffix.size());
  }
  return url;
}

// A variable that is unset gives an empty string. An LLM_BASE_URL that is empty after trimming
// leaves base_url absent.
OpenHandsSettings read_openhands_settings() {
  OpenHandsSettings settings;
  settings.api_key = trimmed(get_env("LLM_API_KEY").value_or(""));
  settings.model = trimmed(get_env("LLM_MODEL").value_or(""));
  const std::string base_url = trimmed(get_env("LLM_BASE_URL").value_or(""));
  if (!base_url.empty()) settings.base_url = normalize_openhands_base_url(base_url);
  return settings;
}

// A variable that is set but empty falls back to the skill-script interpreter.
std::string openhands_python() {
  return get_nonempty_env(kOpenHandsPythonVariable).value_or(python_interpreter());
}

OpenHandsRunner::OpenHandsRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : AgentRunner(std::move(executable), stall_timeout_seconds) {}

std::vector<std::string> OpenHandsRunner::build_command(const AgentRequest& request) const {
  return {executable(), "sdk", request.prompt};
}

// The checks run in a fixed order: --interact is refused, then the interpreter version is checked,
// then the key, then the model. A missing or old interpreter is therefore reported before a
// missing setting.
AgentResult OpenHandsRunner::run(const AgentRequest& request, OutputSink& out, OutputSink& err) {
  if (request.interact) return failure("OpenHands backend does not support --interact yet.");
  const OpenHandsSettings settings = read_openhands_settings();
  const Redactor redact(settings.api_key);
  const std::string python = openhands_python();
  try {
    require_python_312(python);
  } catch (const OpenHandsSetupError& error) {
    return failure(error.what());
  } catch (const RuntimeError& error) {
    // This error text may hold the interpreter path from the environment, so it is redacted too.
    return failure(redact(std::string("OpenHands backend failed: ") + error.what()));
  }
  if (settings.api_key.empty()) return failure("OpenHands backend requires LLM_API_KEY to be set.");
  if (settings.model.empty()) return failure("OpenHands backend requires LLM_MODEL to be set.");
  if (request.verbose) log_launch_command(build_command(request), err);

  // The show-output log is opened inside the try, so a failure to open it also becomes a result.
  // An interruption is rethrown so that it unwinds.
  try {
    ShowOutputLog log = open_show_output_log(request);
    BridgeRun bridge(request, request.stream_output, out, log.stream(), redact);
    return bridge.run(python, settings);
  } catch (const InterruptedError&) {
    throw;
  } catch (const std::exception& error) {
    return failure(redact(std::string("OpenHands backend failed: ") + error.what()));
  }
}

}  // namespace opforge
