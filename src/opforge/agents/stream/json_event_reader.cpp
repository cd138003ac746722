/*
 * Pulls a fixed set of fields out of one JSON line through nlohmann's SAX interface instead of
 * building the whole document. The reader keeps one slot per requested top-level key and per
 * requested key of one nested object. Its SAX callbacks track the depth (level_), the last key, a
 * skip depth for unwanted containers, and a stack of containers being built when a requested field
 * holds an object or array. read resets all of this before each line, and top and nested return
 * pointers into the slots that stay meaningful until the next read.
 */
#include "opforge/agents/stream/json_event_reader.hpp"

#include <stdexcept>

namespace opforge {
namespace {

// The key sets are a handful of short names: a scan beats hashing.
template <typename Slots>
auto slot_for(Slots& slots, std::string_view key) -> decltype(&slots.front()) {
  // The deduced return type lets one scan serve both const and non-const slot vectors; nullptr
  // means no slot has the key.
  for (auto& slot : slots) {
    if (slot.key == key) return &slot;
  }
  return nullptr;
}

}  // namespace

Json EventValue::to_json() const {
  switch (kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return boolean;
    case Kind::integer: return integer;
    case Kind::unsigned_integer: return unsigned_integer;
    case Kind::floating: return floating;
    case Kind::text: return text;
    case Kind::container: return container;
  }
  // Reached only when kind holds a value outside the enumeration.
  return nullptr;
}

std::string event_value_text(const EventValue& value) {
  switch (value.kind) {
    // Null and booleans come out as None, True and False; floats and containers go through dumps
    // rather than std::to_string.
    case EventValue::Kind::null: return "None";
    case EventValue::Kind::boolean: return value.boolean ? "True" : "False";
    case EventValue::Kind::integer: return std::to_string(value.integer);
    case EventValue::Kind::unsigned_integer: return std::to_string(value.unsigned_integer);
    case EventValue::Kind::text: return value.text;
    case EventValue::Kind::floating:
    case EventValue::Kind::container: return dumps(value.to_json());
  }
  return "";
}

JsonEventReader::JsonEventReader(std::initializer_list<const char*> top_keys, std::string nested_key,
                                 std::initializer_list<const char*> nested_keys)
    : top_(slots_for(top_keys)),
      nested_(slots_for(nested_keys)),
      nested_key_(std::move(nested_key)) {}

bool JsonEventReader::read(std::string_view line) {
  reset();
  // sax_parse returns false when a callback rejects the input or the line does not parse;
  // resetting again leaves no partial fields from a rejected line, such as a bare value or a
  // top-level array.
  if (Json::sax_parse(line, this)) return true;
  reset();
  return false;
}

void JsonEventReader::reset() {
  for (Slot& slot : top_) slot.present = false;
  for (Slot& slot : nested_) slot.present = false;
  nested_present_ = false;
  level_ = 0;
  key_.clear();
  skip_depth_ = 0;
  building_.clear();
  building_keys_.clear();
}

JsonEventReader::Slots JsonEventReader::slots_for(std::initializer_list<const char*> keys) {
  Slots slots(keys.size());
  std::size_t at = 0;
  for (const char* key : keys) slots[at++].key = key;
  return slots;
}

const EventValue* JsonEventReader::find(const Slots& slots, std::string_view key) {
  const Slot* slot = slot_for(slots, key);
  // Asking for a key the reader was not built with is a programming error, not a missing field, so
  // it throws instead of returning nullptr.
  if (slot == nullptr) throw std::logic_error("event reader does not keep \"" + std::string(key) + "\"");
  return slot->present ? &slot->value : nullptr;
}

const EventValue* JsonEventReader::top(std::string_view key) const { return find(top_, key); }

const EventValue* JsonEventReader::nested(std::string_view key) const {
  // Without an object under the nested key, every nested field reads as absent.
  return nested_present_ ? find(nested_, key) : nullptr;
}

JsonEventReader::Slot* JsonEventReader::target() {
  // Anything but an object under the nested key means there is no nested object.
  if (level_ == 1 && key_ == nested_key_) nested_present_ = false;
  // level_ 2 means inside the nested object and level 1 means a top-level field; deeper values
  // never reach here because their containers are either skipped or built.
  return slot_for(level_ == 2 ? nested_ : top_, key_);
}

void JsonEventReader::add_to_built(Json value) {
  // The innermost open container takes the value, under the last key seen when it is an object.
  Json& parent = *building_.back();
  if (parent.is_object()) {
    parent[building_keys_.back()] = std::move(value);
  } else {
    parent.push_back(std::move(value));
  }
}

template <typename Assign>
bool JsonEventReader::scalar(Assign assign) {
  // Values inside skipped containers are ignored, but parsing goes on.
  if (skip_depth_ > 0) return true;
  if (level_ == 0) return false;  // a bare value is not an event
  if (!building_.empty()) {
    EventValue value;
    assign(value);
    // A value inside a requested container is converted and added to that container instead of
    // being assigned to a slot.
    add_to_built(value.to_json());
    return true;
  }
  // Values under keys nobody asked for are dropped.
  if (Slot* slot = target()) {
    assign(slot->value);
    slot->present = true;
  }
  return true;
}

bool JsonEventReader::null() {
  return scalar([](EventValue& v) { v.kind = EventValue::Kind::null; });
}

bool JsonEventReader::boolean(bool value) {
  return scalar([value](EventValue& v) {
    v.kind = EventValue::Kind::boolean;
    v.boolean = value;
  });
}

bool JsonEventReader::number_integer(Json::number_integer_t value) {
  return scalar([value](EventValue& v) {
    v.kind = EventValue::Kind::integer;
    v.integer = value;
  });
}

bool JsonEventReader::number_unsigned(Json::number_unsigned_t value) {
  return scalar([value](EventValue& v) {
    v.kind = EventValue::Kind::unsigned_integer;
    v.unsigned_integer = value;
  });
}

bool JsonEventReader::number_float(Json::number_float_t value, const std::string& /*raw*/) {
  return scalar([value](EventValue& v) {
    v.kind = EventValue::Kind::floating;
    v.floating = value;
  });
}

bool JsonEventReader::string(std::string& value) {
  return scalar([&value](EventValue& v) {
    v.kind = EventValue::Kind::text;
    v.text.assign(value);  // keeps the slot's buffer for the next line
  });
}

bool JsonEventReader::binary(Json::binary_t& /*value*/) { return false; }  // JSON text has none

bool JsonEventReader::key(std::string& name) {
  if (skip_depth_ > 0) return true;
  if (!building_.empty()) {
    // Inside a built container, keys go onto the building stack, so key_ keeps naming the slot
    // that is being built.
    building_keys_.back().assign(name);
  } else {
    key_.assign(name);
  }
  return true;
}

bool JsonEventReader::open(bool object) {
  const auto empty_container = [object] { return object ? Json::object() : Json::array(); };
  if (skip_depth_ > 0) {
    ++skip_depth_;
  } else if (!building_.empty()) {
    // The new container is first added to its parent, and then its place in the parent is pushed,
    // so deeper values land inside it.
    add_to_built(empty_container());
    Json& parent = *building_.back();
    building_.push_back(parent.is_object() ? &parent[building_keys_.back()] : &parent.back());
    building_keys_.emplace_back();
  } else if (level_ == 0) {
    // A top-level array is not an event, so returning false stops the parse.
    if (!object) return false;
    level_ = 1;
  } else if (level_ == 1 && object && key_ == nested_key_) {
    // A repeated nested key replaces the earlier object, as a document would.
    for (Slot& slot : nested_) slot.present = false;
    nested_present_ = true;
    level_ = 2;
  } else if (Slot* slot = target()) {
    slot->value.kind = EventValue::Kind::container;
    slot->value.container = empty_container();
    slot->present = true;
    building_.push_back(&slot->value.container);
    building_keys_.emplace_back();
  } else {
    // Any other container, including one under an unrequested key, is skipped with all its
    // contents by counting its depth.
    skip_depth_ = 1;
  }
  return true;
}

bool JsonEventReader::close() {
  // Closing mirrors open: a skipped container unwinds its depth, a built one pops its stack, and
  // otherwise the level drops, so closing the nested object returns to level 1.
  if (skip_depth_ > 0) {
    --skip_depth_;
  } else if (!building_.empty()) {
    building_.pop_back();
    building_keys_.pop_back();
  } else if (level_ > 0) {
    --level_;
  }
  return true;
}

bool JsonEventReader::start_object(std::size_t /*size*/) { return open(true); }
bool JsonEventReader::start_array(std::size_t /*size*/) { return open(false); }
bool JsonEventReader::end_object() { return close(); }
bool JsonEventReader::end_array() { return close(); }

bool JsonEventReader::parse_error(std::size_t /*position*/, const std::string& /*token*/,
                                  const nlohmann::detail::exception& /*error*/) {
  // Returning false ends the parse, so read reports the line as unreadable and clears what it had
  // gathered.
  return false;
}

}  // namespace opforge
