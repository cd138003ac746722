/*
 * Keeps the tools an agent has started but not yet ended, and builds and writes their trace
 * events. Pending tools sit in a list in start order, with a map from id to list node so take
 * removes any one directly while forget_oldest drops from the front. pending_bytes_ tracks the sum
 * of the entries' estimated sizes, and remember, forget_oldest, take and take_all each adjust it.
 * Events are built by new_event, tool_call_start or tool_call_end, given their tail by add_tail,
 * and pass through write_once's recent-key check before reaching the buffered writer.
 */
#include "opforge/agents/stream/tool_event_recorder.hpp"

#include <fmt/format.h>

namespace opforge {
namespace {

// Roughly what a tool's record holds in memory: its texts and a node's
// overhead per value. Values are at most kDeepestJsonNesting deep.
std::size_t approximate_bytes(const Json& value) {
  // Every node counts sizeof(Json), scalars included; strings add their length and object members
  // their key length, so {"a":"xy"} is 2*sizeof(Json) + 1 + 2.
  std::size_t bytes = sizeof(Json);
  if (value.is_string()) return bytes + value.get_ref<const std::string&>().size();
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) bytes += key.size() + approximate_bytes(member);
  } else if (value.is_array()) {
    for (const Json& element : value) bytes += approximate_bytes(element);
  }
  return bytes;
}

std::size_t approximate_bytes(const PendingTool& tool) {
  // The id is counted twice because it is also copied as the map key.
  return sizeof(PendingTool) + tool.tool_use_id.size() * 2 + tool.tool.size() + tool.start_time.size() +
         approximate_bytes(tool.tool_input);
}

}  // namespace

ToolEventRecorder::ToolEventRecorder(std::optional<fs::path> trace_path, const char* source, std::string run_id,
                                     UtcClock utc_now, std::initializer_list<const char*> dedupe_members)
    : trace_(std::move(trace_path), /*buffered=*/true),
      source_(source),
      run_id_(std::move(run_id)),
      utc_now_(std::move(utc_now)),
      dedupe_members_(dedupe_members) {}

void ToolEventRecorder::remember(PendingTool tool) {
  if (tool.tool_use_id.empty()) return;
  const std::size_t bytes = approximate_bytes(tool);
  const auto existing = pending_by_id_.find(tool.tool_use_id);
  if (existing != pending_by_id_.end()) {
    // The total swaps the old entry's size for the new one's; the list node keeps its position.
    pending_bytes_ = pending_bytes_ - existing->second->bytes + bytes;
    *existing->second = Pending{std::move(tool), bytes};
  } else {
    // The id is copied before tool is moved into the list, since the map needs it as its key.
    const std::string id = tool.tool_use_id;
    pending_by_id_.emplace(id, pending_.insert(pending_.end(), Pending{std::move(tool), bytes}));
    pending_bytes_ += bytes;
  }
  // The newest tool stays even when it alone is over the byte limit.
  while (pending_.size() > 1 && (pending_.size() > kMostPendingTools || pending_bytes_ > kMostPendingBytes)) {
    forget_oldest();
  }
}

void ToolEventRecorder::forget_oldest() {
  // The map entry is erased before pop_front because its key is read from the front node; the
  // count feeds take_all's diagnostic.
  pending_bytes_ -= pending_.front().bytes;
  pending_by_id_.erase(pending_.front().tool.tool_use_id);
  pending_.pop_front();
  ++forgotten_tools_;
}

std::optional<PendingTool> ToolEventRecorder::take(const std::string& tool_use_id) {
  const auto found = pending_by_id_.find(tool_use_id);
  if (found == pending_by_id_.end()) return std::nullopt;
  // The tool is moved out before its node is erased and destroyed.
  PendingTool tool = std::move(found->second->tool);
  pending_bytes_ -= found->second->bytes;
  pending_.erase(found->second);
  pending_by_id_.erase(found);
  return tool;
}

std::vector<PendingTool> ToolEventRecorder::take_all() {
  std::vector<PendingTool> tools;
  tools.reserve(pending_.size());
  for (Pending& pending : pending_) tools.push_back(std::move(pending.tool));
  pending_.clear();
  pending_by_id_.clear();
  pending_bytes_ = 0;
  // The diagnostic is written after the pending state is cleared; forgotten_tools_ is not reset,
  // so a later call reports the running total.
  if (forgotten_tools_ > 0) {
    write_diagnostic("pending_tools_forgotten",
                     fmt::format("{} tools that never ended were forgotten; only the latest {} are closed here",
                                 forgotten_tools_, tools.size()));
  }
  return tools;
}

TraceLine ToolEventRecorder::new_event(const char* type, const char* phase) const {
  TraceLine event;
  // Every event opens with these three members in this order.
  event.add("schema_version", 1);
  event.add("type", type);
  event.add("phase", phase);
  return event;
}

TraceLine ToolEventRecorder::tool_call_start(const PendingTool& started) const {
  TraceLine call = new_event("tool_call", "start");
  call.add("tool", started.tool);
  call.add("tool_use_id", started.tool_use_id);
  // A null input is left out here; tool_call_end leaves it out when the pointer is null.
  if (!started.tool_input.is_null()) call.add_json("tool_input", started.tool_input);
  call.add("start_time", started.start_time);
  call.add("status", "started");
  return call;
}

TraceLine ToolEventRecorder::tool_call_end(const EndedTool& ended, std::string_view tool, const Json* tool_input,
                                           const char* duration_source) const {
  TraceLine call = new_event("tool_call", "end");
  call.add("tool", tool);
  call.add("tool_use_id", ended.id);
  if (tool_input != nullptr) call.add_json("tool_input", *tool_input);
  call.add("start_time", ended.start_time);
  call.add("end_time", ended.end_time);
  call.add("duration_ms", ended.duration_ms);
  call.add("duration_source", duration_source);
  call.add("status", ended.status);
  return call;
}

void ToolEventRecorder::add_tail(TraceLine& event, const char* confidence) const {
  event.add("source", source_);
  event.add("confidence", confidence);
  event.add("run_id", run_id_);
}

// Each member's raw text is followed by the 0x1f separator, so values "ab","c" and "a","bc" give
// different keys.
std::string ToolEventRecorder::dedupe_key(const TraceLine& event) const {
  std::string key;
  for (const char* member : dedupe_members_) {
    key += event.raw(member);
    key += '\x1f';
  }
  return key;
}

void ToolEventRecorder::write_once(TraceLine event) {
  if (!tracing()) return;
  // With tracing off nothing reaches the recent keys; insert returns false while an equal key is
  // still among them.
  if (!written_keys_.insert(dedupe_key(event))) return;
  trace_.append_line(std::move(event).finish());
}

void ToolEventRecorder::write_diagnostic(const char* code, std::string_view detail) {
  if (!tracing()) return;
  TraceLine event = new_event("diagnostic", "instant");
  event.add("code", code);
  event.add("detail", detail);
  add_tail(event, "high");
  // Diagnostics skip write_once, so they are never deduplicated and never take a slot in the
  // recent keys; the timestamp follows the tail.
  event.add("timestamp", utc_now_());
  trace_.append_line(std::move(event).finish());
}

}  // namespace opforge
