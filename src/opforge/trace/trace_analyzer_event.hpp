#pragma once
// The part of one trace event the analyzer looks at: a fixed set of top-level
// fields, each kept as a small tagged value. Nested values only record whether
// they are empty, which is all the analysis asks of them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

struct Field {
  enum class Kind : std::uint8_t { missing, null, boolean, integer, unsigned_integer, floating, text, array, object };
  Kind kind = Kind::missing;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  bool has_members = false;  // array or object with at least one element

  [[nodiscard]] bool is_text() const { return kind == Kind::text; }
  [[nodiscard]] bool is_number() const {
    return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating;
  }
  [[nodiscard]] double number() const {
    if (kind == Kind::integer) return static_cast<double>(integer);
    if (kind == Kind::unsigned_integer) return static_cast<double>(unsigned_integer);
    return floating;
  }
  // Python truthiness: what "non-empty" means for a field of any type.
  [[nodiscard]] bool truthy() const {
    switch (kind) {
      case Kind::missing: case Kind::null: return false;
      case Kind::boolean: return boolean;
      case Kind::integer: return integer != 0;
      case Kind::unsigned_integer: return unsigned_integer != 0;
      case Kind::floating: return floating != 0;
      case Kind::text: return !text.empty();
      case Kind::array: case Kind::object: return has_members;
    }
    return false;
  }
  // Present and not null.
  [[nodiscard]] bool present() const { return kind != Kind::missing && kind != Kind::null; }
  [[nodiscard]] Json to_json() const {
    switch (kind) {
      case Kind::boolean: return boolean;
      case Kind::integer: return integer;
      case Kind::unsigned_integer: return unsigned_integer;
      case Kind::floating: return floating;
      case Kind::text: return text;
      default: return nullptr;
    }
  }
};

struct Event {
  std::array<Field, kFieldCount> fields;
  const Field& operator[](FieldId id) const { return fields[static_cast<std::size_t>(id)]; }
  Field& operator[](FieldId id) { return fields[static_cast<std::size_t>(id)]; }
  void reset() {
    for (auto& field : fields) {
      field.kind = Field::Kind::missing;
      field.has_members = false;
    }
  }
  // The field as text when it is a text (empty otherwise).
  [[nodiscard]] std::string_view text(FieldId id) const {
    const Field& field = (*this)[id];
    return field.is_text() ? std::string_view(field.text) : std::string_view();
  }
};

// The field a top-level key stands for, or nullptr.
inline Field* field_for_key(Event& event, std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return &event.fields[i];
  }
  return nullptr;
}

}  // namespace opforge::trace_analysis
