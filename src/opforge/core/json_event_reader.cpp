/*
 * Parses one line of JSON by hand in a single pass, keeping only the values of a fixed set of
 * top-level keys and of keys inside one named nested object, and checking everything else without
 * building it. read_line resets the per-line state, then scan walks values, keys and separators
 * with an explicit stack of open brackets; key() points current_ at the slot a name selects, and
 * scalar() or open() fill it. A wanted value that is itself an array or object is built as Json
 * through building_, a stack of pointers to the containers being filled, with building_keys_
 * holding the member name each awaits. Number typing, the byte order mark and the depth limit
 * follow nlohmann::json, and json_error_message asks that library itself for the wording of a
 * failure.
 */
#include "opforge/core/json_event_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "opforge/core/json_depth.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

// The key sets are a handful of short names: a scan beats hashing.
template <typename Slots>
auto slot_for(Slots& slots, std::string_view key) -> decltype(&slots.front()) {
  // Gives the first slot whose key matches, or null; the return type follows the constness of
  // slots, so find gets a const Slot*.
  for (auto& slot : slots) {
    if (slot.key == key) return &slot;
  }
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit, and hex4 rejects the escape on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes; for U+00E9 the two-byte branch writes 0xC0|0x03
// = 0xC3 and then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Takes every value and keeps only the library's message when it refuses.
struct ErrorWording {
  std::string message;

  bool null() { return true; }
  bool boolean(bool /*value*/) { return true; }
  bool number_integer(Json::number_integer_t /*value*/) { return true; }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return true; }
  bool number_float(Json::number_float_t /*value*/, const std::string& /*raw*/) { return true; }
  bool string(std::string& /*value*/) { return true; }
  bool binary(Json::binary_t& /*value*/) { return true; }
  bool start_object(std::size_t /*size*/) { return true; }
  bool start_array(std::size_t /*size*/) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(std::string& /*name*/) { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    message = error.what();
    return false;
  }
};

}  // namespace

// Builds the Json for the stored kind; only the member that kind names is meaningful.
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
  return nullptr;
}

// Text, the common case, is returned without building a Json first.
std::string event_value_text(const EventValue& value) {
  return value.kind == EventValue::Kind::text ? value.text : python_str(value.to_json());
}

// Runs the library's own SAX parse to get its wording; when the library found nothing wrong but
// the text nests deeper than kDeepestJsonNesting, the nesting error is returned instead, and an
// empty result means neither objected.
std::string json_error_message(std::string_view text) {
  ErrorWording wording;
  Json::sax_parse(text, &wording);
  if (wording.message.empty() && json_nesting_too_deep(text)) return json_nesting_error();
  return wording.message;
}

// Slots are made once here and read_line only clears their present flags; an empty nested_key
// means no nested object is tracked.
JsonEventReader::JsonEventReader(std::vector<std::string_view> top_keys, std::string nested_key,
                                 std::vector<std::string_view> nested_keys)
    : top_(slots_for(top_keys)), nested_(slots_for(nested_keys)), nested_key_(std::move(nested_key)) {}

// Gives object only when the whole line, after an optional byte order mark and blanks, is one JSON
// object; a complete non-object value gives other_value and anything else not_json, and both of
// those clear every slot so no partial values survive. What top() and nested() report describes
// this line until the next call.
JsonLine JsonEventReader::read_line(std::string_view line) {
  reset();
  p_ = line.data();
  end_ = line.data() + line.size();
  // The library skips a byte order mark at the very start.
  if (line.starts_with("\xEF\xBB\xBF")) p_ += 3;
  skip_blanks();
  // Noted before scan, which moves p_ past the opening brace.
  const bool object = p_ < end_ && *p_ == '{';
  if (scan()) {
    skip_blanks();
    if (p_ == end_ && object) return JsonLine::object;
    if (p_ == end_) {
      reset();
      return JsonLine::other_value;
    }
  }
  // Reached also when bytes follow a complete value, so "{} x" is not JSON.
  reset();
  return JsonLine::not_json;
}

// Clears every per-line flag and stack; slot values keep their old contents but are ignored until
// present is set again.
void JsonEventReader::reset() {
  for (Slot& slot : top_) slot.present = false;
  for (Slot& slot : nested_) slot.present = false;
  nested_present_ = false;
  open_.clear();
  in_nested_ = false;
  after_nested_key_ = false;
  current_ = nullptr;
  building_.clear();
  building_keys_.clear();
}

JsonEventReader::Slots JsonEventReader::slots_for(const std::vector<std::string_view>& keys) {
  Slots slots(keys.size());
  for (std::size_t at = 0; at < keys.size(); ++at) slots[at].key = keys[at];
  return slots;
}

// Asking for a key the reader was not built with is a programming error, hence logic_error, unlike
// a key absent from the line, which gives null.
const EventValue* JsonEventReader::find(const Slots& slots, std::string_view key) {
  const Slot* slot = slot_for(slots, key);
  if (slot == nullptr) throw std::logic_error("event reader does not keep \"" + std::string(key) + "\"");
  return slot->present ? &slot->value : nullptr;
}

const EventValue* JsonEventReader::top(std::string_view key) const { return find(top_, key); }

// The index follows the order of the top-level keys given to the constructor; at() throws
// out_of_range for a bad one.
const EventValue* JsonEventReader::top_at(std::size_t index) const {
  const Slot& slot = top_.at(index);
  return slot.present ? &slot.value : nullptr;
}

// Without a nested object on this line the result is null before the key name is even checked.
const EventValue* JsonEventReader::nested(std::string_view key) const {
  return nested_present_ ? find(nested_, key) : nullptr;
}

// A state machine in place of recursion: Step::value reads a value, Step::key a member name and
// its colon, Step::after_value a comma or a closing bracket, while open_ holds one '{' or '[' per
// open container. It returns true as soon as a value completes at depth zero and leaves any
// trailing bytes to read_line.
bool JsonEventReader::scan() {
  Step step = Step::value;
  while (true) {
    switch (step) {
      case Step::value: {
        skip_blanks();
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '{' || c == '[') {
          // Wanted values are built as Json, which copies recursively.
          if (open_.size() == kDeepestJsonNesting) return false;
          ++p_;
          open(c == '{');
          skip_blanks();
          // An empty container closes at once, so "{}" never enters Step::key and "[]" never
          // demands a value.
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            close();
            step = Step::after_value;
          } else {
            step = c == '{' ? Step::key : Step::value;
          }
          break;
        }
        if (!scalar()) return false;
        step = Step::after_value;
        break;
      }
      case Step::key: {
        skip_blanks();
        if (p_ == end_ || *p_ != '"') return false;
        if (!key()) return false;
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        step = Step::value;
        break;
      }
      case Step::after_value: {
        skip_blanks();
        // No open container after a value means the top-level value is complete.
        if (open_.empty()) return true;
        if (p_ == end_) return false;
        const char container = open_.back();
        const char c = *p_++;
        if (c == ',') {
          // After a comma an object needs a key and an array a value, so a trailing comma as in
          // "[1,]" fails in the next step when ']' is read as a value.
          step = container == '{' ? Step::key : Step::value;
        } else if ((c == '}' && container == '{') || (c == ']' && container == '[')) {
          close();
        } else {
          return false;
        }
        break;
      }
    }
  }
}

// Inside a wanted container the name goes to building_keys_.back() so the next value lands under
// it; where neither at_top() nor at_nested() holds the name is only checked; otherwise current_
// becomes the slot of that name, or null for a name not kept.
bool JsonEventReader::key() {
  if (!building_.empty()) {
    std::string& pending = building_keys_.back();
    pending.clear();
    return string_token(&pending, nullptr);
  }
  if (!at_top() && !at_nested()) return string_token(nullptr, nullptr);
  std::string_view name;
  if (!string_token(nullptr, &name)) return false;
  if (at_top()) {
    // Each top-level key sets or clears this flag, so only the value directly after the nested key
    // can open the nested object.
    after_nested_key_ = !nested_key_.empty() && name == nested_key_;
    current_ = slot_for(top_, name);
  } else {
    current_ = slot_for(nested_, name);
  }
  return true;
}

// The slot the value now starting should fill, or null when that value is not wanted.
JsonEventReader::Slot* JsonEventReader::destination() {
  if (at_top()) {
    // Anything but an object under the nested key means there is no nested object.
    if (after_nested_key_) nested_present_ = false;
    return current_;
  }
  return at_nested() ? current_ : nullptr;
}

// Inside a wanted container the scalar becomes one more element or member; otherwise it fills the
// slot destination() names, or is only checked and dropped.
bool JsonEventReader::scalar() {
  if (!building_.empty()) {
    // built_scalar_ is scratch space reused for every element of a built container.
    if (!read_scalar(&built_scalar_)) return false;
    add_to_built(built_scalar_.to_json());
    return true;
  }
  Slot* slot = destination();
  if (slot == nullptr) return read_scalar(nullptr);
  if (!read_scalar(&slot->value)) return false;
  slot->present = true;
  return true;
}

// Inside a wanted container a child is added and pushed; at top level right after the nested key
// an object starts the nested section; below the root a wanted slot starts a built container; the
// root itself is only pushed onto open_.
void JsonEventReader::open(bool object) {
  if (!building_.empty()) {
    add_to_built(object ? Json::object() : Json::array());
    Json& parent = *building_.back();
    // Only the innermost container receives values while it is open, so a parent array never grows
    // while a pointer to its last element sits on building_.
    building_.push_back(parent.is_object() ? &parent[building_keys_.back()] : &parent.back());
    building_keys_.emplace_back();
  } else if (at_top() && after_nested_key_ && object) {
    // A repeated nested key replaces the earlier object, as a document would.
    for (Slot& slot : nested_) slot.present = false;
    nested_present_ = true;
    in_nested_ = true;
  } else if (!open_.empty()) {
    start_building(destination(), object);
  }
  open_.push_back(object ? '{' : '[');
}

// Closing the nested object itself leaves only the root on open_, which is when in_nested_ ends;
// closing unwanted containers inside it leaves deeper levels and keeps the flag.
void JsonEventReader::close() {
  open_.pop_back();
  if (!building_.empty()) {
    building_.pop_back();
    building_keys_.pop_back();
  } else if (in_nested_ && open_.size() == 1) {
    in_nested_ = false;
  }
}

// The slot becomes a present container at once and then receives elements as scan meets them; a
// null slot means the container is only checked.
void JsonEventReader::start_building(Slot* slot, bool object) {
  if (slot == nullptr) return;
  slot->value.kind = EventValue::Kind::container;
  slot->value.container = object ? Json::object() : Json::array();
  slot->present = true;
  building_.push_back(&slot->value.container);
  building_keys_.emplace_back();
}

// An object parent takes the member name waiting in building_keys_.back(); a repeated name
// overwrites the earlier member.
void JsonEventReader::add_to_built(Json value) {
  Json& parent = *building_.back();
  if (parent.is_object()) {
    parent[building_keys_.back()] = std::move(value);
  } else {
    parent.push_back(std::move(value));
  }
}

void JsonEventReader::skip_blanks() {
  while (p_ < end_ && is_blank(*p_)) ++p_;
}

// p_ is on the first byte of a scalar; with into null the value is only checked, and literals must
// match exactly, so "True" or "nul" fails.
bool JsonEventReader::read_scalar(EventValue* into) {
  const char c = *p_;
  if (c == '"') {
    if (into == nullptr) return string_token(nullptr, nullptr);
    into->text.clear();
    if (!string_token(&into->text, nullptr)) return false;
    into->kind = EventValue::Kind::text;
    return true;
  }
  if (c == '-' || is_digit(c)) return number(into);
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  };
  const auto set = [into](EventValue::Kind kind, bool value) {
    if (into != nullptr) {
      into->kind = kind;
      into->boolean = value;
    }
    return true;
  };
  if (c == 't' && literal("true")) return set(EventValue::Kind::boolean, true);
  if (c == 'f' && literal("false")) return set(EventValue::Kind::boolean, false);
  if (c == 'n' && literal("null")) return set(EventValue::Kind::null, false);
  return false;
}

// Follows the JSON grammar: optional minus, then 0 alone or a run of digits, then an optional
// fraction and exponent that each need a digit. So "1." fails, and "01" reads 0 and leaves the 1
// for the caller to reject.
bool JsonEventReader::number(EventValue* into) {
  const char* start = p_;
  bool integral = true;
  bool exponent = false;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    exponent = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  // A skipped number needs no value, only the check that it fits a double,
  // which a short one without exponent always does.
  constexpr std::ptrdiff_t kSurelyFinite = 300;  // digits; a double reaches 1.8e308
  if (into == nullptr && !exponent && p_ - start < kSurelyFinite) return true;
  // The types the library picks: signed, else unsigned, else double.
  if (integral) {
    std::int64_t signed_value = 0;
    if (std::from_chars(start, p_, signed_value).ec == std::errc()) {
      if (into != nullptr) {
        into->kind = EventValue::Kind::integer;
        into->integer = signed_value;
      }
      return true;
    }
    // 9223372036854775808 overflows int64 and is kept as uint64, while -9223372036854775809 and
    // 18446744073709551616 fall through to double.
    std::uint64_t unsigned_value = 0;
    if (*start != '-' && std::from_chars(start, p_, unsigned_value).ec == std::errc()) {
      if (into != nullptr) {
        into->kind = EventValue::Kind::unsigned_integer;
        into->unsigned_integer = unsigned_value;
      }
      return true;
    }
  }
  double floating = 0;
  const auto result = std::from_chars(start, p_, floating);
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond a double the library refuses the number; below its smallest it
    // reads what strtod gives (zero or nearly).
    floating = std::strtod(std::string(start, p_).c_str(), nullptr);
    // So 1e400 becomes infinity and fails the line, while 1e-400 is kept as the near-zero value
    // strtod gives.
    if (!std::isfinite(floating)) return false;
  } else if (result.ec != std::errc()) {
    return false;
  }
  if (into != nullptr) {
    into->kind = EventValue::Kind::floating;
    into->floating = floating;
  }
  return true;
}

// A string at p_ (on its opening quote). With `out`, its decoded text is
// appended; with `raw`, the text between the quotes is given when it holds
// no escape (otherwise the decoded text, kept in key_buffer_).
bool JsonEventReader::string_token(std::string* out, std::string_view* raw) {
  ++p_;
  const char* start = p_;
  bool escaped = false;
  std::string* target = out;
  // Each pass copies a run of plain bytes, then handles the one byte that stopped it: the closing
  // quote, a control byte, a UTF-8 lead byte or a backslash.
  while (true) {
    // Plain ASCII runs are the common case: copy them in one go.
    const char* run = p_;
    while (p_ < end_) {
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++p_;
    }
    if (target != nullptr) target->append(run, p_);
    if (p_ == end_) return false;
    const auto byte = static_cast<unsigned char>(*p_);
    if (byte == '"') {
      ++p_;
      // Without an escape the view points into the line itself, so no copy is made.
      if (raw != nullptr) *raw = escaped ? std::string_view(key_buffer_) : std::string_view(start, p_ - 1);
      return true;
    }
    // Control bytes below 0x20, a raw tab or newline among them, may not appear unescaped in a
    // JSON string.
    if (byte < 0x20) return false;
    if (byte >= 0x80) {
      const char* sequence = p_;
      if (!utf8_sequence()) return false;
      if (target != nullptr) target->append(sequence, p_);
      continue;
    }
    // A backslash escape.
    if (!escaped && raw != nullptr) {
      // On the first escape in a read that wants only raw, the text so far is copied into
      // key_buffer_ and decoding continues there; the next such name overwrites key_buffer_.
      key_buffer_.assign(start, p_);
      target = &key_buffer_;
    }
    escaped = true;
    if (!escape(target)) return false;
  }
}

bool JsonEventReader::escape(std::string* target) {
  ++p_;
  if (p_ == end_) return false;
  const char c = *p_++;
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned code = 0;
      if (!hex4(code)) return false;
      if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
      if (code >= 0xD800 && code <= 0xDBFF) {
        unsigned low = 0;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (target != nullptr) append_utf8(*target, code);
      return true;
    }
    default: return false;
  }
  if (target != nullptr) target->push_back(plain);
  return true;
}

// Four hex digits of either case, most significant first, so "00e9" gives 0xE9; fewer than four
// bytes left fails.
bool JsonEventReader::hex4(unsigned& code) {
  if (end_ - p_ < 4) return false;
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(*p_++);
    if (digit < 0) return false;
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool JsonEventReader::utf8_sequence() {
  const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
  const auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned char lead = at(0);
  const std::ptrdiff_t left = end_ - p_;
  // Leads C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !continuation(at(1))) return false;
    p_ += 2;
    return true;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return false;
    const unsigned char second = at(1);
    // After E0 the second byte must be A0 or more, ruling out overlong three-byte forms; after ED
    // it must be 9F or less, ruling out the surrogates D800 to DFFF.
    const bool second_ok = lead == 0xE0 ? (second >= 0xA0 && second <= 0xBF)
                           : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                          : continuation(second);
    if (!second_ok || !continuation(at(2))) return false;
    p_ += 3;
    return true;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return false;
    const unsigned char second = at(1);
    // After F0 the second byte must be 90 or more (no overlong four-byte forms) and after F4 at
    // most 8F (nothing above U+10FFFF); leads above F4 fail below.
    const bool second_ok = lead == 0xF0 ? (second >= 0x90 && second <= 0xBF)
                           : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                          : continuation(second);
    if (!second_ok || !continuation(at(2)) || !continuation(at(3))) return false;
    p_ += 4;
    return true;
  }
  return false;
}

}  // namespace opforge
