/*
 * Writes a finished agent result to two sinks, skipping empty texts and adding a missing final
 * line break before each flush.
 */
#include "opforge/core/agent_records.hpp"

namespace opforge {
namespace {

void write_with_newline(OutputSink& sink, const std::string& text) {
  if (text.empty()) return;
  sink.write(text);
  if (text.back() != '\n') sink.write("\n");
  sink.flush();
}

}  // namespace

void render_result(const AgentResult& result, bool skip_stdout, OutputSink& out, OutputSink& err) {
  if (!skip_stdout) write_with_newline(out, result.stdout_text);
  write_with_newline(err, result.stderr_text);
}

}  // namespace opforge
