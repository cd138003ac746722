/*
 * Builds the JSON a tool call answers with. tool_result_object() puts the child's return code and
 * output into an object and copies each marker found under its own key. call_tool_result() wraps
 * that object both as text and as structuredContent, and tool_error_result() builds the isError
 * form.
 */
#include "opforge/mcp/tool_result.hpp"

#include <fmt/format.h>

#include "opforge/mcp/json_rpc.hpp"

namespace opforge {
namespace {

struct MarkerKey {
  const char* marker;
  const char* key;
};

// Lookup uses these marker texts, so they must match tool_output_markers() exactly. The keys are
// among the properties of the tools' output schema.
constexpr MarkerKey kMarkerKeys[] = {{"Perf file: ", "perf_path"},
                                     {"Archived result: ", "archived_result"},
                                     {"Profile directory: ", "profile_dir"},
                                     {"Remote workspace: ", "remote_workspace"}};

Json text_content(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

}  // namespace

Json tool_result_object(const std::string& subcommand, const ToolChildRun& run) {
  Json object{{"return_code", run.return_code}, {"stdout", run.stdout_text}, {"stderr", run.stderr_text}};
  for (const MarkerKey& entry : kMarkerKeys) {
    if (const auto found = run.markers.find(entry.marker); found != run.markers.end()) {
      object[entry.key] = found->second;
    }
  }
  if (run.return_code != 0) {
    // For example, run-bench ending in a timeout gets "run-bench failed with return code 124".
    object["error"] = fmt::format("{} failed with return code {}", subcommand, run.return_code);
  }
  return object;
}

Json call_tool_result(const Json& object) {
  // The text item carries the same object as compact JSON for clients that read only content.
  return Json{{"content", text_content(compact_json(object))}, {"structuredContent", object}};
}

Json tool_error_result(const std::string& message) {
  return Json{{"content", text_content(message)}, {"isError", true}};
}

}  // namespace opforge
