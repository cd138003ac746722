#pragma once
// One trace event written straight as its compact JSON line: members in the
// order they are added, text escaped as dumps() escapes it with non-ASCII
// kept, and bytes that are not UTF-8 replaced so every reader can read the
// line. A stream parser writes thousands of events a run; building a Json
// document for each cost more than the rest of its work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

// The compact text of any trace value, with the same replacement of bytes
// that are not UTF-8.
std::string compact_trace_text(const Json& value);

class TraceLine {
 public:
  TraceLine();

  // Keys are the writer's own literals; each is added once.
  TraceLine& add(const char* key, std::string_view text);
  TraceLine& add(const char* key, const std::string& text) { return add(key, std::string_view(text)); }
  TraceLine& add(const char* key, const char* text) { return add(key, std::string_view(text)); }
  TraceLine& add(const char* key, std::int64_t number);
  TraceLine& add(const char* key, int number) { return add(key, static_cast<std::int64_t>(number)); }
  TraceLine& add_null(const char* key);
  // Text, or null when absent.
  TraceLine& add(const char* key, const std::optional<std::string>& text) {
    return text ? add(key, std::string_view(*text)) : add_null(key);
  }
  TraceLine& add_json(const char* key, const Json& value);

  // The JSON text of a member as written, empty when it was not added.
  [[nodiscard]] std::string_view raw(std::string_view key) const;

  // The finished line with its line feed; "timestamp" is stamped now when
  // the writer did not give one.
  [[nodiscard]] std::string finish() &&;

 private:
  void begin_member(const char* key);
  void end_member(const char* key);

  struct Member {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };

  std::string text_;
  std::vector<Member> members_;
  std::size_t value_begin_ = 0;
};

}  // namespace opforge
