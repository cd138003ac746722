#pragma once
// Reads one JSON line into just the members its user asks for: chosen
// top-level members and chosen members of one nested object (Codex's
// "item"). Scalars land in buffers reused from line to line, and only the
// wanted nested arrays and objects are built as Json; everything else is
// checked and skipped in a single pass. Agents emit thousands of events a
// second and traces run to hundreds of megabytes: building each line's whole
// document costs more than reading it. The reader accepts exactly what the
// JSON library accepts, so a line reads the same either way.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/json_text.hpp"

namespace opforge {

// One member as read. Arrays and objects are held as Json.
struct EventValue {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, text, container };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  Json container;

  [[nodiscard]] bool is_null() const { return kind == Kind::null; }
  [[nodiscard]] bool is_string() const { return kind == Kind::text; }
  [[nodiscard]] bool is_integer() const { return kind == Kind::integer || kind == Kind::unsigned_integer; }
  [[nodiscard]] bool is_object() const { return kind == Kind::container && container.is_object(); }
  [[nodiscard]] bool is_array() const { return kind == Kind::container && container.is_array(); }
  [[nodiscard]] Json to_json() const;
};

// str() of a value as Python shows it: text as is, None, True/False, and
// numbers and containers as JSON text.
std::string event_value_text(const EventValue& value);

// What one line held.
enum class JsonLine { object, other_value, not_json };

class JsonEventReader {
 public:
  JsonEventReader(std::vector<std::string_view> top_keys, std::string nested_key = "",
                  std::vector<std::string_view> nested_keys = {});

  // The members of the line when it is one JSON object; nothing readable
  // for any other value or for text that is not JSON. A line nested deeper
  // than kDeepestJsonNesting reads as text that is not JSON.
  JsonLine read_line(std::string_view line);
  bool read(std::string_view line) { return read_line(line) == JsonLine::object; }

  // The member of the last line read; null when it was absent. Asking for a
  // key the reader was not built to keep is a programming error.
  [[nodiscard]] const EventValue* top(std::string_view key) const;
  // The same by the key's place in the list the reader was built with: for
  // readers of many lines that look at many members.
  [[nodiscard]] const EventValue* top_at(std::size_t index) const;
  // Whether the nested key held an object, and that object's members.
  [[nodiscard]] bool has_nested() const { return nested_present_; }
  [[nodiscard]] const EventValue* nested(std::string_view key) const;

 private:
  struct Slot {
    std::string key;
    EventValue value;
    bool present = false;
  };
  using Slots = std::vector<Slot>;
  enum class Step { value, key, after_value };

  void reset();
  static Slots slots_for(const std::vector<std::string_view>& keys);
  static const EventValue* find(const Slots& slots, std::string_view key);

  // The scan, iterative so that deep nesting cannot exhaust the stack.
  bool scan();
  bool key();
  bool scalar();
  void open(bool object);
  void close();
  // Directly in the line's object, or directly in its nested object.
  [[nodiscard]] bool at_top() const { return open_.size() == 1 && open_.front() == '{'; }
  [[nodiscard]] bool at_nested() const { return in_nested_ && open_.size() == 2; }
  // The slot the value starting now fills, or null to skip it.
  Slot* destination();
  void start_building(Slot* slot, bool object);
  void add_to_built(Json value);

  // The tokens; each checks what the JSON library checks.
  void skip_blanks();
  bool read_scalar(EventValue* into);
  bool number(EventValue* into);
  bool string_token(std::string* out, std::string_view* raw);
  bool escape(std::string* target);
  bool hex4(unsigned& code);
  bool utf8_sequence();

  Slots top_;
  Slots nested_;
  std::string nested_key_;
  bool nested_present_ = false;

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<char> open_;  // the containers around the reader, '{' or '['
  bool in_nested_ = false;
  bool after_nested_key_ = false;  // the last key of the line's object was the nested key
  Slot* current_ = nullptr;        // where the value after the last key goes
  std::vector<Json*> building_;             // the open containers of a wanted one
  std::vector<std::string> building_keys_;  // the pending key at each of them
  EventValue built_scalar_;
  std::string key_buffer_;  // a key with escapes, decoded
};

// Why `text` is not JSON, as the JSON library words it (or that it is
// nested too deep).
std::string json_error_message(std::string_view text);

// One level of the event last read: the line's own members or those of its
// nested object, with the lookups stream renderers share.
class EventMembers {
 public:
  EventMembers(const JsonEventReader& reader, bool nested) : reader_(reader), nested_(nested) {}

  [[nodiscard]] const EventValue* get(const char* key) const {
    return nested_ ? reader_.nested(key) : reader_.top(key);
  }

  // The first of `keys` that is present and not null.
  [[nodiscard]] const EventValue* first_present(std::initializer_list<const char*> keys) const {
    for (const char* key : keys) {
      const EventValue* value = get(key);
      if (value != nullptr && !value->is_null()) return value;
    }
    return nullptr;
  }

  [[nodiscard]] std::string first_present_text(std::initializer_list<const char*> keys) const {
    const EventValue* value = first_present(keys);
    return value == nullptr ? "" : event_value_text(*value);
  }

  // The first of `keys` holding non-empty text.
  [[nodiscard]] std::string first_text(std::initializer_list<const char*> keys) const {
    for (const char* key : keys) {
      const EventValue* value = get(key);
      if (value != nullptr && value->is_string() && !value->text.empty()) return value->text;
    }
    return "";
  }

  [[nodiscard]] std::string string_field(const char* key) const {
    const EventValue* value = get(key);
    return value != nullptr && value->is_string() ? value->text : "";
  }

  [[nodiscard]] Json json_field(const char* key) const {
    const EventValue* value = get(key);
    return value == nullptr ? Json(nullptr) : value->to_json();
  }

 private:
  const JsonEventReader& reader_;
  bool nested_;
};


}  // namespace opforge
