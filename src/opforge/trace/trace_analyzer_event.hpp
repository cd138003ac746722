#pragma once
// The part of one trace event the analyzer looks at: a fixed set of top-level
// fields, read by a JsonEventReader built with exactly these names. Nested
// values only count as empty or not, which is all the analysis asks of them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/core/json_event_reader.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge::trace_analysis {

enum class FieldId : std::uint8_t {
  type, phase, source, tool, command, summary, command_kind, return_code, error,
  failure_reason, stderr_digest, path, duration_ms, llm_duration_ms, count
};
constexpr std::size_t kFieldCount = static_cast<std::size_t>(FieldId::count);

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "type", "phase", "source", "tool", "command", "summary", "command_kind", "return_code", "error",
    "failure_reason", "stderr_digest", "path", "duration_ms", "llm_duration_ms"};

// A reader that keeps the fields in FieldId order.
inline JsonEventReader field_reader() {
  return JsonEventReader(std::vector<std::string_view>(kFieldNames.begin(), kFieldNames.end()));
}

// One field of the event: a value as read, or nothing when it was absent.
class Field {
 public:
  using Kind = EventValue::Kind;

  explicit Field(const EventValue* value) : value_(value) {}

  [[nodiscard]] const EventValue* value() const { return value_; }
  [[nodiscard]] bool is(Kind kind) const { return value_ != nullptr && value_->kind == kind; }
  [[nodiscard]] bool is_text() const { return is(Kind::text); }
  // The text of a text field.
  [[nodiscard]] const std::string& text() const { return value_->text; }
  [[nodiscard]] bool is_number() const {
    return is(Kind::integer) || is(Kind::unsigned_integer) || is(Kind::floating);
  }
  [[nodiscard]] double number() const {
    if (is(Kind::integer)) return static_cast<double>(value_->integer);
    if (is(Kind::unsigned_integer)) return static_cast<double>(value_->unsigned_integer);
    return value_->floating;
  }
  // Python truthiness: what "non-empty" means for a field of any type.
  [[nodiscard]] bool truthy() const {
    if (value_ == nullptr) return false;
    switch (value_->kind) {
      case Kind::null: return false;
      case Kind::boolean: return value_->boolean;
      case Kind::integer: return value_->integer != 0;
      case Kind::unsigned_integer: return value_->unsigned_integer != 0;
      case Kind::floating: return value_->floating != 0;
      case Kind::text: return !value_->text.empty();
      case Kind::container: return !value_->container.empty();
    }
    return false;
  }
  // Present and not null.
  [[nodiscard]] bool present() const { return value_ != nullptr && value_->kind != Kind::null; }
  // Scalars as they are; arrays and objects count as null.
  [[nodiscard]] Json to_json() const {
    return value_ == nullptr || value_->kind == Kind::container ? Json(nullptr) : value_->to_json();
  }

 private:
  const EventValue* value_;
};

// The event last read by a field_reader().
class Event {
 public:
  explicit Event(const JsonEventReader& reader) : reader_(reader) {}

  Field operator[](FieldId id) const { return Field(reader_.top_at(static_cast<std::size_t>(id))); }
  // The field as text when it is a text (empty otherwise).
  [[nodiscard]] std::string_view text(FieldId id) const {
    const Field field = (*this)[id];
    return field.is_text() ? std::string_view(field.text()) : std::string_view();
  }

 private:
  const JsonEventReader& reader_;
};

}  // namespace opforge::trace_analysis
