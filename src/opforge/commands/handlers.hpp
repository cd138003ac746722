#pragma once
// One handler per command: arguments in, exit status out. Handlers stay thin;
// the work lives in the domain folders.
#include "opforge/commands/parsed_args.hpp"
#include "opforge/core/command_kind.hpp"

namespace opforge {

using CommandHandler = int (*)(const ParsedArgs& args);

CommandHandler handler_for(CommandKind kind);

int handle_gen_eval(const ParsedArgs& args);
int handle_gen_eval_batch(const ParsedArgs& args);
int handle_convert(const ParsedArgs& args);
int handle_convert_batch(const ParsedArgs& args);
int handle_gen_test(const ParsedArgs& args);
int handle_run_test(const ParsedArgs& args);
int handle_gen_bench(const ParsedArgs& args);
int handle_run_bench(const ParsedArgs& args);
int handle_run_simulator(const ParsedArgs& args);
int handle_compare_result(const ParsedArgs& args);
int handle_compare_perf(const ParsedArgs& args);
int handle_verify(const ParsedArgs& args);
int handle_verify_batch(const ParsedArgs& args);
int handle_status(const ParsedArgs& args);
int handle_log_check(const ParsedArgs& args);
int handle_log_check_batch(const ParsedArgs& args);
int handle_trace_analyze(const ParsedArgs& args);
int handle_run_eval_mcp_server(const ParsedArgs& args);
int handle_optimize(const ParsedArgs& args);
int handle_optimize_batch(const ParsedArgs& args);
int handle_upload_optimize(const ParsedArgs& args);
int handle_report(const ParsedArgs& args);
int handle_report_batch(const ParsedArgs& args);
int handle_clean(const ParsedArgs& args);
int handle_diff_skills_update(const ParsedArgs& args);

// For commands whose workflow this build does not have yet: one line on
// stderr, exit 1.
int report_command_unavailable(const ParsedArgs& args);

}  // namespace opforge
