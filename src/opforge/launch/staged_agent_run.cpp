/*
 * Runs one agent with its staged skills around it and turns a failed run into the text the
 * commands print. run_staged_agent creates the runner, copies the skills and calls the hook; then,
 * in an inner scope, it opens the MCP scope and the trace-summary guard before running the agent.
 * Closing that scope writes the summary, and only after that does finish() remove the skills.
 * agent_failure_detail chooses and cuts the failure text, and spawn_error_text formats a start
 * failure in errno style.
 */
#include "opforge/launch/staged_agent_run.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/command_kind.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/show_output_log.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/skills/skill_copies.hpp"
#include "opforge/trace/trace_events.hpp"
#include "opforge/trace/trace_summary.hpp"

namespace opforge {
namespace {

// Writes the tool-trace summary when the run ends, before the staged
// skills are removed.
class TraceSummaryAtExit {
 public:
  // Holds references only, so the request and the sink must outlive the guard, as they do in
  // run_staged_agent.
  TraceSummaryAtExit(const AgentRequest& request, OutputSink& err) : request_(request), err_(err) {}
  TraceSummaryAtExit(const TraceSummaryAtExit&) = delete;
  TraceSummaryAtExit& operator=(const TraceSummaryAtExit&) = delete;
  // Runs on destruction, so the summary is also written when runner->run throws.
  ~TraceSummaryAtExit() {
    try {
      const std::optional<fs::path> trace_path = trace_path_from_request(request_);
      // Nothing is written unless tool logging is on and the request yields a trace path.
      if (!request_.log_tools || !trace_path) return;
      const fs::path log_path = show_output_log_path(request_);
      std::error_code error;
      // The show-output log is passed only when it exists; an error while checking counts as
      // absent.
      const std::optional<fs::path> show_output =
          fs::exists(log_path, error) ? std::optional<fs::path>(log_path) : std::nullopt;
      const std::vector<std::string> warnings =
          write_tool_trace_summary(*trace_path, command_value(request_.command_kind), show_output);
      // The summary's warnings are printed only in verbose mode and are dropped otherwise.
      if (request_.verbose) emit_verbose_lines(err_, "trace", warnings);
    } catch (...) {
      // A summary is a convenience; it never replaces the run's own outcome.
    }
  }

 private:
  const AgentRequest& request_;
  OutputSink& err_;
};

// The first `limit` characters (not bytes) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls at the lead byte of the first character past the limit, so a multi-byte
      // character is never split: "héllo" with limit 2 gives "hé", three bytes.
      if (characters == limit) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  // Text of at most `limit` characters comes back whole, so the default npos never cuts.
  return std::string(text);
}

}  // namespace

AgentResult run_staged_agent(const AgentRequest& request, OutputSink& out, OutputSink& err,
                             const AfterStaging& after_staging) {
  const std::unique_ptr<AgentRunner> runner = create_runner(request.agent_name);
  const SkillCopier copier;
  ScopedSkillCopies skills(copier, agent_skill_folder(request.agent_name), request.workdir,
                           request.staged_skill_names, request.staged_skill_sources, request.verbose, err);
  if (after_staging) after_staging();
  AgentResult result;
  {
    // The run-eval server lives while the agent runs; it starts when the
    // runner resolves its URL.
    std::optional<ManagedMcpScope> mcp_scope;
    if (request.mcp_servers && !request.mcp_servers->empty()) mcp_scope.emplace();
    // Declared after mcp_scope, so it is destroyed first: on a throw the summary is written while
    // the scope still exists, and on the normal path after leave().
    const TraceSummaryAtExit summary(request, err);
    result = runner->run(request, out, err);
    if (mcp_scope) mcp_scope->leave();
  }
  // Runs after the inner scope has closed, so the summary exists before the skills it may refer to
  // are removed.
  skills.finish();
  return result;
}

std::string spawn_error_text(const SpawnError& error, const std::string& program) {
  // The text comes from the generic error category for that error number, followed by the quoted
  // program name.
  return fmt::format("[Errno {}] {}: '{}'", error.error_number(),
                     std::generic_category().message(error.error_number()), program);
}

std::string agent_failure_detail(const AgentRequest& request, const AgentResult& result, std::size_t limit) {
  const std::string_view error_text = strip_text(result.stderr_text);
  // When streaming, stdout is never used and `limit` is not applied to the error text.
  if (request.stream_output) {
    if (!error_text.empty()) return std::string(error_text);
    return "agent execution failed; see show-output log: " + display_path(show_output_log_path(request));
  }
  // Not streaming: trimmed stderr is preferred over trimmed stdout, each cut to `limit`
  // characters.
  if (!error_text.empty()) return first_characters(error_text, limit);
  const std::string_view output_text = strip_text(result.stdout_text);
  if (!output_text.empty()) return first_characters(output_text, limit);
  return "agent execution failed";
}

}  // namespace opforge
