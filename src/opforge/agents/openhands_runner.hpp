#pragma once
// The backend for OpenHands (`--agent openhands`). OpenHands is a Python SDK,
// not a program: the run starts our own Python child
// (libexec/opforge_openhands_bridge.py), which imports the SDK, builds the
// agent and conversation, sends the prompt and streams the texts of the
// conversation's events back as JSON lines. This side checks the settings,
// shows and records the texts and makes the result. There is no stall watch,
// no retry, no session id and no trace event.
#include <optional>
#include <string>
#include <vector>

#include "opforge/agents/agent_runner.hpp"
#include "opforge/core/errors.hpp"

namespace opforge {

// A set-up failure; its message becomes the run's error text unchanged.
class OpenHandsSetupError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr const char* kOpenHandsPythonVariable = "OPFORGE_OPENHANDS_PYTHON";
inline constexpr const char* kOpenHandsBridgeScript = "opforge_openhands_bridge.py";

// The settings read from the environment at each run, surrounding
// whitespace removed.
struct OpenHandsSettings {
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;  // normalised; absent when unset or empty
};
OpenHandsSettings read_openhands_settings();

// Trailing "/" characters removed, then a trailing "/chat/completions".
std::string normalize_openhands_base_url(std::string url);

// The interpreter that runs the bridge: OPFORGE_OPENHANDS_PYTHON, else the
// interpreter of the skill scripts.
std::string openhands_python();

class OpenHandsRunner : public AgentRunner {
 public:
  explicit OpenHandsRunner(std::string executable = "openhands",
                           std::optional<int> stall_timeout_seconds = std::nullopt);

  // "openhands", "sdk" and the prompt; only for the verbose launch block.
  [[nodiscard]] std::vector<std::string> build_command(const AgentRequest& request) const override;

  // Never raises for a failed run: every failure is a result with exit code
  // 1 and the message as standard error. An interruption still unwinds.
  AgentResult run(const AgentRequest& request, OutputSink& out = standard_output(),
                  OutputSink& err = standard_error()) override;
};

}  // namespace opforge
