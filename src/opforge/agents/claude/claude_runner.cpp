/*
 * ClaudeRunner fills the AgentRunner hooks for the claude program. build_command adds the
 * non-interactive flags and the --mcp-config path, prepare_run_context writes the file at that
 * path, output_filter parses stream-json, and run appends a hint after a root refusal. The flag
 * and the file both depend on names_mcp_servers and on request.workdir, so they agree only while
 * both use the same test. ClaudeRunScope ties the file's removal to the lifetime of the scope it
 * returns.
 */
#include "opforge/agents/claude/claude_runner.hpp"

#include <re2/re2.h>

#include "opforge/agents/claude/claude_event_stream.hpp"
#include "opforge/agents/claude/claude_mcp_config.hpp"
#include "opforge/agents/claude/claude_root_refusal.hpp"
#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/json_depth.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/core/utf8_repair.hpp"

namespace opforge {
namespace {

#ifdef _WIN32
// Target of --debug-file, so Claude's debug log is not kept anywhere.
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

constexpr const char* kFilesCategory = "files";

// An absent list and an empty list both mean no --mcp-config argument and no configuration file.
bool names_mcp_servers(const AgentRequest& request) {
  return request.mcp_servers && !request.mcp_servers->empty();
}

// The MCP configuration written for the run, removed when the run ends by
// any path.
class ClaudeRunScope final : public RunScope {
 public:
  // The warning callback keeps a reference to err, so the sink must outlive this scope. Clean-up
  // warnings are reported as verbose output in the "files" category; they do not fail the run.
  ClaudeRunScope(OutputSink& err, ClaudeMcpConfigState state)
      : config_(std::move(state),
                [&err](const std::string& warning) { emit_verbose(err, kFilesCategory, warning); }) {}

 private:
  ClaudeMcpConfigGuard config_;
};

// Fallback reader: only lines starting with '{' are tried, their bytes are passed through
// repair_utf8 before parsing, and lines that do not parse into objects are skipped. The first
// non-empty string session_id wins.
std::optional<std::string> session_id_from_json_lines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = strip_text(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    const Json parsed = parse_json_or_discarded(repair_utf8(line));
    if (!parsed.is_object()) continue;
    const auto found = parsed.find("session_id");
    if (found != parsed.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_claude_session_id(std::string_view text) {
  // Matches the first quoted session_id anywhere in the text. An empty match returns absent at
  // once, without trying the line-by-line fallback.
  static const RE2 pattern(R"re("session_id"\s*:\s*"([^"]*)")re");
  std::string value;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &value)) {
    if (value.empty()) return std::nullopt;
    return value;
  }
  return session_id_from_json_lines(text);
}

// With no resolver given, names are resolved by resolve_managed_mcp_servers.
ClaudeRunner::ClaudeRunner(std::string executable, std::optional<int> stall_timeout_seconds,
                           McpResolver resolve_mcp_servers)
    : AgentRunner(std::move(executable), stall_timeout_seconds),
      resolve_mcp_servers_(resolve_mcp_servers ? std::move(resolve_mcp_servers)
                                               : McpResolver(resolve_managed_mcp_servers)) {}

std::vector<std::string> ClaudeRunner::build_command(const AgentRequest& request) const {
  std::vector<std::string> command{executable()};
  // An interactive run gets only the executable and the prompt: no flags and no MCP configuration
  // argument.
  if (!request.interact) {
    command.insert(command.end(), {"--print", "--dangerously-skip-permissions", "--output-format",
                                   "stream-json", "--verbose", "--debug-file", kNullDevice});
    // Sessions are left unsaved only for OPTIMIZE requests that do not keep the agent session.
    if (request.command_kind == CommandKind::OPTIMIZE && !request.keeps_agent_session()) {
      command.emplace_back("--no-session-persistence");
    }
    if (names_mcp_servers(request)) {
      // Passed as a single argument, and the workdir is made absolute before the path is built
      // from it.
      command.push_back("--mcp-config=" + claude_mcp_config_path(absolute_path(request.workdir)).string());
    }
  }
  command.push_back(request.prompt);
  return command;
}

SessionIdExtractor ClaudeRunner::session_id_extractor() const {
  return [](std::string_view text) { return extract_claude_session_id(text); };
}

// Interactive runs get no filter. A trace path is computed only when tool logging is requested.
std::unique_ptr<OutputFilter> ClaudeRunner::output_filter(const AgentRequest& request) const {
  if (request.interact) return nullptr;
  std::optional<fs::path> trace_path;
  if (request.log_tools) trace_path = trace_path_from_request(request);
  return std::make_unique<ClaudeJsonOutputFilter>(trace_path, request.extra_env, request.run_id);
}

AgentResult ClaudeRunner::run(const AgentRequest& request, OutputSink& out, OutputSink& err) {
  AgentResult result = AgentRunner::run(request, out, err);
  const auto holds = [&result](std::string_view part) {
    return result.stdout_text.find(part) != std::string::npos ||
           result.stderr_text.find(part) != std::string::npos;
  };
  // The hint is added only for a failed run, and only when it is not already present in either
  // output, so it never appears twice. It starts on a fresh line of stderr.
  if (result.return_code != 0 && !holds(kClaudeRootRefusalHint) &&
      (mentions_claude_root_refusal(result.stderr_text) || mentions_claude_root_refusal(result.stdout_text))) {
    if (!result.stderr_text.empty() && result.stderr_text.back() != '\n') result.stderr_text += '\n';
    result.stderr_text += kClaudeRootRefusalHint;
    result.stderr_text += '\n';
  }
  return result;
}

std::unique_ptr<RunScope> ClaudeRunner::prepare_run_context(const AgentRequest& request, OutputSink& err) {
  if (!names_mcp_servers(request)) return nullptr;
  // Server names are resolved to URLs only here, once per run, and the result feeds the file that
  // the returned scope will remove.
  const std::vector<McpServerUrl> servers = resolve_mcp_servers_(request.workdir, request.mcp_servers);
  return std::make_unique<ClaudeRunScope>(err, prepare_claude_mcp_config(request.workdir, servers));
}

}  // namespace opforge
