#pragma once
#include <functional>
#include <string>
#include <vector>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/parsed_args.hpp"
#include "opforge/core/output_sink.hpp"

namespace opforge {

// The whole program: parse, preflight, apply remote settings, dispatch.
// Returns the exit status.
int run_main(int argc, char** argv);

// The same for explicit words (without the program name) and sinks; installs
// no signal handlers.
int run_command_line(const std::vector<std::string>& args, OutputSink& out, OutputSink& err);

// Runs `body` and turns what escapes it into an exit status: UsageError ->
// usage line and "opforge: error: <message>", 2; ParserExit -> its message,
// its status; InterruptedError -> 128 + signal; anything else -> its message, 1.
int run_reporting_errors(const std::function<int()>& body, OutputSink& err);

// Runs the steps after parsing: SSH preflight when --remote is non-empty, the
// remote settings for every command, then `handler`. Errors escaping the
// handler are left to the caller.
int dispatch_command(const ParsedArgs& args, CommandHandler handler, OutputSink& err);

}  // namespace opforge
