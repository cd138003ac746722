/*
 * CodexRunner builds the codex command line and prepares the workspace for a run.
 * prepare_run_context must run before build_command: it refills run_overrides_ with the MCP server
 * and hook overrides that build_command places just before the prompt. The returned CodexRunScope
 * holds the staged MCP configuration and hooks and undoes them when destroyed. output_filter
 * chooses the JSON event renderer whenever JSON output is requested, otherwise a diff filter.
 */
#include "opforge/agents/codex/codex_runner.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "opforge/agents/codex/codex_config.hpp"
#include "opforge/agents/codex/codex_event_stream.hpp"
#include "opforge/agents/codex/codex_hook_trust.hpp"
#include "opforge/agents/codex/codex_hooks.hpp"
#include "opforge/agents/stream/session_id.hpp"
#include "opforge/agents/stream/unified_diff.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/trace/trace_events.hpp"

namespace opforge {
namespace {

constexpr const char* kHooksCategory = "hooks";

// Everything the run put into the workspace, undone in reverse order when
// the scope ends: the hooks first, then the MCP configuration.
class CodexRunScope final : public RunScope {
 public:
  CodexRunScope(OutputSink& err, bool verbose) : err_(err), verbose_(verbose) {}
  CodexRunScope(const CodexRunScope&) = delete;
  CodexRunScope& operator=(const CodexRunScope&) = delete;
  // Hook cleanup and its verbose report happen only when something was staged; the config cleanup
  // is always called.
  ~CodexRunScope() override {
    if (!hooks_.state().created_paths.empty()) {
      if (verbose_) emit_verbose_lines(err_, kHooksCategory, describe_cleanup(hooks_.state()));
      hooks_.cleanup();
    }
    config_.cleanup();
  }

  // Captures this; the guards that receive it are members of this scope and go with it.
  [[nodiscard]] CodexConfigGuard::WarningSink warning_sink() {
    return [this](const std::string& warning) { emit_verbose(err_, kHooksCategory, warning); };
  }

  CodexConfigGuard config_;
  HookStageGuard hooks_;

 private:
  OutputSink& err_;
  bool verbose_;
};

// front() must stay the guard command, which effective_hook_overrides checks; the trace script
// appears once per tool event.
std::vector<std::string> our_hook_commands(const fs::path& hook_dir, const std::string& python) {
  return {codex_hook_command(python, hook_dir / kCodexGuardScript),
          codex_hook_command(python, hook_dir / kCodexTraceScript, "PreToolUse"),
          codex_hook_command(python, hook_dir / kCodexTraceScript, "PostToolUse")};
}

// The overrides that make the staged hooks run: the hooks themselves and
// trust for them for this launch only. Falls back to bypassing hook trust
// when Codex cannot tell us the hashes, and refuses when Codex answers but
// does not list the read guard that was asked for.
std::vector<std::string> effective_hook_overrides(const std::string& executable,
                                                  const AgentRequest& request, OutputSink& err) {
  const std::string python = python_interpreter();
  const fs::path hook_dir = fs::absolute(codex_hook_dir(request.workdir));
  std::vector<std::string> overrides = codex_hook_overrides(hook_dir, python);
  const std::vector<std::string> commands = our_hook_commands(hook_dir, python);
  // Given the same overrides the run will use, so the listed hashes belong to the hooks the agent
  // will see.
  const CodexHookTrustAnswer answer =
      request_codex_hook_trust(executable, request.workdir, overrides, commands);
  if (answer.failure) {
    if (request.verbose) {
      emit_verbose(err, kHooksCategory,
                   fmt::format("Could not obtain trust for opforge's Codex hooks ({}); running with {}.",
                               *answer.failure, kCodexBypassHookTrustFlag));
    }
    // Without an answer no trust overrides are added; the bypass flag takes their place.
    overrides.emplace_back(kCodexBypassHookTrustFlag);
    return overrides;
  }
  const bool guard_listed = std::find(answer.listed_commands.begin(), answer.listed_commands.end(),
                                      commands.front()) != answer.listed_commands.end();
  // A successful listing without the guard is fatal only when hooks were asked for; with tool
  // logging alone, trust covers whatever was listed.
  if (request.enable_agent_hooks && !guard_listed) {
    throw RuntimeError(
        "Codex does not list opforge's read guard hook, so --enable-agent-hooks cannot be "
        "enforced; refusing to run the agent unguarded.");
  }
  const std::vector<std::string> trust = codex_hook_trust_overrides(answer.trusted);
  overrides.insert(overrides.end(), trust.begin(), trust.end());
  return overrides;
}

}  // namespace

CodexRunner::CodexRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : AgentRunner(std::move(executable), stall_timeout_seconds) {}

std::vector<std::string> CodexRunner::build_command(const AgentRequest& request) const {
  std::vector<std::string> command{executable()};
  // Interactive runs get no exec, sandbox, ephemeral or JSON flags.
  if (request.interact) {
    // Codex accepts --ephemeral only under `exec`.
    command.insert(command.end(), {"--cd", request.workdir.string()});
  } else {
    command.insert(command.end(), {"exec", "--cd", request.workdir.string(), "--skip-git-repo-check",
                                   "--sandbox", "danger-full-access"});
    if (!request.keeps_agent_session()) command.emplace_back("--ephemeral");
    // Same condition output_filter uses to pick the JSON renderer, so the filter always sees JSON
    // when it expects it.
    if (request.stream_output || request.log_tools) command.emplace_back("--json");
  }
  // Overrides come before the prompt, which stays the last argument.
  command.insert(command.end(), run_overrides_.begin(), run_overrides_.end());
  command.push_back(request.prompt);
  return command;
}

SessionIdExtractor CodexRunner::session_id_extractor() const {
  return [](std::string_view line) { return extract_session_uuid(line); };
}

std::unique_ptr<OutputFilter> CodexRunner::output_filter(const AgentRequest& request) const {
  if (request.interact) return nullptr;
  if (request.stream_output || request.log_tools) {
    std::optional<fs::path> trace_path;
    // Only tool logging writes a trace; streaming alone renders without one.
    if (request.log_tools) trace_path = trace_path_from_request(request);
    return std::make_unique<CodexJsonOutputFilter>(trace_path, request.run_id,
                                                   request.workdir.string());
  }
  return std::make_unique<UnifiedDiffFilter>();
}

std::unique_ptr<RunScope> CodexRunner::prepare_run_context(const AgentRequest& request,
                                                           OutputSink& err) {
  // Cleared so one run never inherits the previous run's overrides.
  run_overrides_.clear();
  auto scope = std::make_unique<CodexRunScope>(err, request.verbose);
  if (request.mcp_servers && !request.mcp_servers->empty()) {
    const std::vector<McpServerUrl> servers =
        resolve_managed_mcp_servers(request.workdir, request.mcp_servers);
    scope->config_ = CodexConfigGuard(prepare_codex_mcp_config(request.workdir, servers),
                                      scope->warning_sink());
    run_overrides_ = codex_mcp_server_overrides(servers, codex_mcp_tool_timeout_seconds());
  }
  if (request.enable_agent_hooks || request.log_tools) {
    scope->hooks_ = HookStageGuard(prepare_codex_hooks(hooks_root(), request.workdir,
                                                       hook_options(request),
                                                       extra_allowed_read_roots(request)),
                                   scope->warning_sink());
    if (request.verbose) emit_verbose_lines(err, kHooksCategory, describe_prepare(scope->hooks_.state()));
    if (!scope->hooks_.state().created_paths.empty()) {
      // A throw here destroys the scope, so the staged hooks and MCP configuration are removed
      // before it propagates.
      const std::vector<std::string> hooks = effective_hook_overrides(executable(), request, err);
      run_overrides_.insert(run_overrides_.end(), hooks.begin(), hooks.end());
    }
  }
  return scope;
}

}  // namespace opforge
