/*
 * Small helpers around a run's JSON Lines trace. They make run ids from the clock, find the trace
 * file from a request or a run directory, and derive the summary file's path beside the trace.
 * They also build the runner's agent_invocation event. Appending hands each event to a TraceWriter
 * built for that call alone.
 */
#include "opforge/trace/trace_events.hpp"

#include "opforge/trace/trace_env.hpp"
#include "opforge/trace/trace_writer.hpp"

namespace opforge {

std::string new_trace_run_id(const std::string& prefix) {
  return format_run_id(std::chrono::system_clock::now(), prefix);
}

bool append_trace_event(const std::optional<fs::path>& trace_path, const Json& event) {
  // A temporary writer is built for each call, so nothing is kept between appends.
  return TraceWriter(trace_path).append(event);
}

std::optional<fs::path> trace_path_from_request(const AgentRequest& request) {
  if (!request.extra_env) return std::nullopt;
  const auto found = request.extra_env->find(kTracePathVariable);
  // An empty value counts as missing, so a request that sets the variable to empty text gets no
  // trace path.
  if (found == request.extra_env->end() || found->second.empty()) return std::nullopt;
  return fs::path(found->second);
}

fs::path tool_trace_path(const fs::path& run_directory) {
  return run_directory / "tool-traces.jsonl";
}

fs::path trace_summary_path(const fs::path& trace_path) {
  const std::string name = trace_path.filename().string();
  const std::string prefix = "trace-";
  const std::string suffix = ".jsonl";
  // The size check keeps the prefix and suffix from sharing characters. Example:
  // "trace-build.jsonl" becomes "trace-build.summary.json", while "tools.jsonl" falls through to
  // "summary.json".
  if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
      name.ends_with(suffix)) {
    return trace_path.parent_path() / (name.substr(0, name.size() - suffix.size()) + ".summary.json");
  }
  return trace_path.parent_path() / "summary.json";
}

std::string summarize_agent_command(const std::vector<std::string>& command,
                                    const std::string& prompt) {
  std::string text;
  bool prompt_replaced = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string& argument = command[i];
    if (i > 0) text += ' ';
    // Only the first argument equal to the prompt is masked; any later identical argument is shown
    // as it is.
    if (!prompt_replaced && argument == prompt) {
      text += "<prompt>";
      prompt_replaced = true;
    } else {
      text += argument;
    }
  }
  return text;
}

Json build_code_agent_event(const AgentRequest& request, const std::vector<std::string>& command,
                            SystemTime start_time, SystemTime end_time, std::int64_t duration_ms,
                            const AgentResult* result, const std::optional<std::string>& error) {
  std::string status;
  // Stays null unless a result exists and no error was raised.
  Json return_code = nullptr;
  if (error) {
    status = "error";
  } else if (result == nullptr) {
    status = "unknown";
  } else {
    // A stall outranks the return code, so a stalled run reports "stalled" even with code 0.
    // Otherwise 0 is "ok" and any other code is "error".
    status = result->stalled ? "stalled" : result->return_code == 0 ? "ok" : "error";
    return_code = result->return_code;
  }
  Json event = Json::object();
  event["schema_version"] = 1;
  event["type"] = "agent_invocation";
  event["phase"] = "end";
  event["start_time"] = iso_timestamp(start_time);
  event["end_time"] = iso_timestamp(end_time);
  // A negative duration is written as 0.
  event["duration_ms"] = duration_ms < 0 ? 0 : duration_ms;
  event["status"] = status;
  event["summary"] = summarize_agent_command(command, request.prompt);
  event["return_code"] = return_code;
  event["command_kind"] = std::string(command_value(request.command_kind));
  event["agent"] = request.agent_name;
  event["source"] = "runner";
  event["confidence"] = "high";
  // session_id is added only when the result carries one, so the key may be absent.
  if (result != nullptr && result->session_id) event["session_id"] = *result->session_id;
  if (error) event["error"] = *error;
  return event;
}

}  // namespace opforge
