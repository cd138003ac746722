#pragma once
// convert: one agent turns a PyTorch operator into a Triton-backed one,
// written beside it as triton_{stem}.py (or the -o path), which the command
// then verifies itself. The request builder and the run are shared with
// convert-batch, which does not verify.
#include <filesystem>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/generation/generation_workflow.hpp"

namespace opforge {

namespace fs = std::filesystem;

// convert reads the same options as the generation commands; it has no
// bench mode.
using ConvertOptions = GenerationOptions;

// The explicit output expanded and made absolute, else triton_{stem}.py
// beside the input.
fs::path resolve_convert_output_path(const fs::path& input_path, const std::optional<std::string>& explicit_output);

AgentRequest build_convert_request(const fs::path& input_path, const fs::path& workdir, const ConvertOptions& options);

// The generation run: skills staged, the managed MCP scope held when the
// request names servers, the agent run, then the trace summary and the
// staged skills removed whatever happened.
AgentResult run_convert_request(const AgentRequest& request, OutputSink& out = standard_output(),
                                OutputSink& err = standard_error());

// The whole command: exit status, or a UsageError/ParserExit for the caller.
int run_convert_command(const std::string& input_text, const ConvertOptions& options);

}  // namespace opforge
