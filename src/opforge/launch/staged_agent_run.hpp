#pragma once
// The one flow every agent-driven workspace command shares: copy the staged
// skills into the agent's folder, enter the managed MCP scope when the
// request names MCP servers, run the agent, write the tool-trace summary and
// remove the staged skills again, on every path out.
#include <functional>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

// Called once the skills are in place and before the agent starts (the
// commands print their start line there).
using AfterStaging = std::function<void()>;

// The runner is created before anything is staged, so an unknown agent
// (ValueError) leaves the workspace untouched. A program that cannot be
// started raises SpawnError after the clean-up.
AgentResult run_staged_agent(const AgentRequest& request, OutputSink& out = standard_output(),
                             OutputSink& err = standard_error(), const AfterStaging& after_staging = {});

// The detail of a failed run, as the single-workspace commands print it:
// when streaming, the trimmed error text or a pointer to the show-output
// log; otherwise the error text, else the standard output, else a fixed
// phrase. `limit` cuts the non-streaming texts to that many characters.
std::string agent_failure_detail(const AgentRequest& request, const AgentResult& result,
                                 std::size_t limit = std::string::npos);

// "[Errno 2] No such file or directory: 'codex'": how the commands name a
// program that could not be started.
std::string spawn_error_text(const SpawnError& error, const std::string& program);

}  // namespace opforge
