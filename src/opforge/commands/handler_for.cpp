/*
 * Maps each command kind to its handler, a plain function pointer that the caller runs with the
 * parsed arguments to get the exit status. OPTIMIZE, OPTIMIZE_BATCH and DIFF_SKILLS_UPDATE map to
 * handlers that only report the command as unavailable.
 */
#include "opforge/commands/handlers.hpp"

#include <stdexcept>

namespace opforge {

// No default: a command without a handler is a -Wswitch error.
CommandHandler handler_for(CommandKind kind) {
  using K = CommandKind;
  // Every case returns, so control leaves the switch only for a value outside the enumerators,
  // such as one cast from an integer, and that value reaches the logic_error below.
  switch (kind) {
    case K::GEN_EVAL: return handle_gen_eval;
    case K::GEN_EVAL_BATCH: return handle_gen_eval_batch;
    case K::CONVERT: return handle_convert;
    case K::CONVERT_BATCH: return handle_convert_batch;
    case K::GEN_TEST: return handle_gen_test;
    case K::RUN_TEST: return handle_run_test;
    case K::GEN_BENCH: return handle_gen_bench;
    case K::RUN_BENCH: return handle_run_bench;
    case K::RUN_SIMULATOR: return handle_run_simulator;
    case K::COMPARE_RESULT: return handle_compare_result;
    case K::COMPARE_PERF: return handle_compare_perf;
    case K::VERIFY: return handle_verify;
    case K::VERIFY_BATCH: return handle_verify_batch;
    case K::STATUS: return handle_status;
    case K::LOG_CHECK: return handle_log_check;
    case K::LOG_CHECK_BATCH: return handle_log_check_batch;
    case K::TRACE_ANALYZE: return handle_trace_analyze;
    case K::RUN_EVAL_MCP_SERVER: return handle_run_eval_mcp_server;
    case K::OPTIMIZE: return handle_optimize;
    case K::OPTIMIZE_BATCH: return handle_optimize_batch;
    case K::UPLOAD_OPTIMIZE: return handle_upload_optimize;
    case K::REPORT: return handle_report;
    case K::REPORT_BATCH: return handle_report_batch;
    case K::CLEAN: return handle_clean;
    case K::DIFF_SKILLS_UPDATE: return handle_diff_skills_update;
  }
  throw std::logic_error("no handler for an unknown command kind");
}

}  // namespace opforge
