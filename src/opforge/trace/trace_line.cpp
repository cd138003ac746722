/*
 * Writes trace events straight as JSON text. TraceLine appends each member as it is added and
 * records where each value's text starts and ends, so raw() can find it later; finish() closes the
 * object. Values that arrive as Json go through compact_trace_text, which repairs bytes that are
 * not UTF-8 only when a scan finds some.
 */
#include "opforge/trace/trace_line.hpp"

#include <fmt/format.h>

#include "opforge/core/time_text.hpp"
#include "opforge/core/utf8_repair.hpp"

namespace opforge {
namespace {

// Recursive scan that stops at the first bad string or key, so a valid document is dumped without
// being copied.
bool has_invalid_utf8(const Json& value) {
  if (value.is_string()) return !is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!is_valid_utf8(key) || has_invalid_utf8(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_invalid_utf8(element)) return true;
    }
  }
  return false;
}

// Bytes that are not UTF-8 (binary command output, say) would make the whole
// line unreadable for every reader, so they are replaced before writing.
Json with_valid_utf8(const Json& value) {
  if (value.is_string()) return repair_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      // Keys are repaired as well as values, since dumps writes them as text like any other
      // string.
      copy[repair_utf8(key)] = with_valid_utf8(member);
    }
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) copy.push_back(with_valid_utf8(element));
    return copy;
  }
  return value;
}

DumpOptions compact_options() {
  DumpOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  return options;
}

}  // namespace

std::string compact_trace_text(const Json& value) {
  // Checking first costs one extra walk for valid values but avoids copying the whole document
  // when nothing needs repair.
  return has_invalid_utf8(value) ? dumps(with_valid_utf8(value), compact_options())
                                 : dumps(value, compact_options());
}

TraceLine::TraceLine() {
  // The opening brace goes in at once, so each member can be appended directly after it.
  text_.reserve(512);
  text_ += '{';
}

void TraceLine::begin_member(const char* key) {
  // Keys are the writer's own ASCII names: nothing in them needs escaping.
  if (!members_.empty()) text_ += ',';
  text_ += '"';
  text_ += key;
  text_ += "\":";
  // Remembers where this value's text starts; end_member pairs it with the end offset.
  value_begin_ = text_.size();
}

// Offsets are stored rather than views, because text_ may reallocate as it grows. The key view
// points at the caller's literal, which must therefore outlive this line.
void TraceLine::end_member(const char* key) { members_.push_back({key, value_begin_, text_.size()}); }

TraceLine& TraceLine::add(const char* key, std::string_view text) {
  begin_member(key);
  if (is_valid_utf8(text)) {
    // Valid text is escaped without a copy; only invalid text pays for repair_utf8.
    append_json_string(text_, text, false);
  } else {
    append_json_string(text_, repair_utf8(text), false);
  }
  end_member(key);
  return *this;
}

TraceLine& TraceLine::add(const char* key, std::int64_t number) {
  begin_member(key);
  text_ += fmt::format_int(number).str();
  end_member(key);
  return *this;
}

TraceLine& TraceLine::add_null(const char* key) {
  begin_member(key);
  text_ += "null";
  end_member(key);
  return *this;
}

TraceLine& TraceLine::add_json(const char* key, const Json& value) {
  begin_member(key);
  text_ += compact_trace_text(value);
  end_member(key);
  return *this;
}

std::string_view TraceLine::raw(std::string_view key) const {
  for (const Member& member : members_) {
    // The first member with the key wins, because keys are expected to be added once.
    if (member.key == key) return std::string_view(text_).substr(member.begin, member.end - member.begin);
  }
  return {};
}

std::string TraceLine::finish() && {
  // A written value is never empty text (even "" is two quotes), so empty here means the key was
  // not added. Example: a line built with only "type" gains a "timestamp" at its end.
  if (raw("timestamp").empty()) add("timestamp", utc_timestamp());
  text_ += "}\n";
  // finish() is rvalue-qualified: it moves the text out, so the line must not be used afterwards.
  return std::move(text_);
}

}  // namespace opforge
