#pragma once
// Reads one JSON event line into just the members a stream renderer asks
// for: chosen top-level members and chosen members of one nested object
// (Codex's "item"). Scalars land in buffers reused from line to line, and
// only the wanted nested arrays and objects are built as Json; everything
// else is skipped as it is read. An agent emits thousands of events a
// second, and building each line's whole document costs more than reading it.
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

class JsonEventReader {
 public:
  JsonEventReader(std::initializer_list<const char*> top_keys, std::string nested_key,
                  std::initializer_list<const char*> nested_keys);

  // False, with nothing readable, when the line is not one JSON object.
  bool read(std::string_view line);

  // The member of the last line read; null when it was absent. Asking for a
  // key the reader was not built to keep is a programming error.
  [[nodiscard]] const EventValue* top(std::string_view key) const;
  // Whether the nested key held an object, and that object's members.
  [[nodiscard]] bool has_nested() const { return nested_present_; }
  [[nodiscard]] const EventValue* nested(std::string_view key) const;

  // The nlohmann SAX interface; not for callers.
  bool null();
  bool boolean(bool value);
  bool number_integer(Json::number_integer_t value);
  bool number_unsigned(Json::number_unsigned_t value);
  bool number_float(Json::number_float_t value, const std::string& raw);
  bool string(std::string& value);
  bool binary(Json::binary_t& value);
  bool start_object(std::size_t size);
  bool start_array(std::size_t size);
  bool end_object();
  bool end_array();
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error);

 private:
  struct Slot {
    std::string key;
    EventValue value;
    bool present = false;
  };
  using Slots = std::vector<Slot>;

  void reset();
  // The slot the next value fills at the current level, or null to skip it.
  Slot* target();
  static Slots slots_for(std::initializer_list<const char*> keys);
  static const EventValue* find(const Slots& slots, std::string_view key);
  template <typename Assign>
  bool scalar(Assign assign);
  bool open(bool object);
  bool close();
  // Adds a value to the Json being built for a wanted array or object.
  void add_to_built(Json value);

  Slots top_;
  Slots nested_;
  std::string nested_key_;
  bool nested_present_ = false;

  // Where the reader is: 0 outside the line's object, 1 in it, 2 in the
  // nested object. Skipped and built containers have their own depth.
  int level_ = 0;
  std::string key_;
  std::size_t skip_depth_ = 0;              // inside an unwanted container
  std::vector<Json*> building_;             // the open containers of a wanted one
  std::vector<std::string> building_keys_;  // the pending key at each of them
};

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
