/*
 * Turns Json values into text through the recursive walk of Dumper, which writes objects, arrays
 * and strings itself so that separators, indentation, key order and escapes follow DumpOptions,
 * and hands floats to nlohmann and integers to fmt. Strings go through append_json_string, which
 * copies runs of printable ASCII and escapes the rest, and either repairs or keeps bytes that are
 * not UTF-8. Before parsing, json_nesting_too_deep counts brackets, so text nested deeper than
 * kDeepestJsonNesting is refused before Json::parse sees it. On bad text parse_json throws
 * ValueError and parse_json_or_discarded returns a discarded value.
 */
#include "opforge/core/json_text.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_depth.hpp"
#include "opforge/core/utf8_repair.hpp"

namespace opforge {
namespace {

void append_code_unit(std::string& out, unsigned value) { out += fmt::format("\\u{:04x}", value); }

// Decodes one UTF-8 sequence starting at text[i]; returns the code point and
// advances i. Invalid bytes come back as U+FFFD so the output stays valid.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 1;
  char32_t cp = lead;
  // The lead byte gives the length and its payload bits, so 0xE2 opens a three-byte sequence
  // carrying 0x2. This is called only after valid_sequence_length accepted the bytes, and the
  // U+FFFD returns guard a short or broken tail.
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    cp = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0x80) {
    ++i;
    return 0xFFFD;
  }
  // A sequence that would run past the end consumes only its lead byte.
  if (i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char next = byte(i + static_cast<std::size_t>(k));
    if ((next & 0xC0U) != 0x80U) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC gives ((0x2 << 6 | 0x2) << 6) | 0x2C =
    // 0x20AC.
    cp = (cp << 6U) | (next & 0x3FU);
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

// Printable ASCII other than the quote and the backslash goes out as is.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // The array starts all false, so bytes below 0x20 and from 0x80 up stay escaped, while 0x7F
  // counts as plain.
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_plain(unsigned char c) { return kPlainBytes[c]; }

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii, bool keep_invalid_bytes) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_plain(c)) {  // copy the whole run of plain bytes at once
      std::size_t end = i + 1;
      while (end < text.size() && is_plain(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      append_code_unit(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t length = valid_sequence_length(text, i); length == 0) {
      // A byte that is not UTF-8 (a file name may hold one).
      if (keep_invalid_bytes) {
        // keep_invalid_bytes is tested before ensure_ascii, so the raw byte stays even in
        // ASCII-only output.
        out += static_cast<char>(c);
      } else if (ensure_ascii) {
        append_code_unit(out, 0xFFFDU);
      } else {
        // The UTF-8 bytes of U+FFFD, used when non-ASCII output is allowed.
        out += "\xEF\xBF\xBD";
      }
      ++i;
    } else if (!ensure_ascii) {
      // A valid sequence is copied whole when non-ASCII may stay.
      out.append(text.substr(i, length));
      i += length;
    } else {
      const char32_t cp = next_code_point(text, i);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_code_unit(out, 0xD800U + static_cast<unsigned>(v >> 10U));
        append_code_unit(out, 0xDC00U + static_cast<unsigned>(v & 0x3FFU));
      } else {
        append_code_unit(out, static_cast<unsigned>(cp));
      }
    }
  }
  out += '"';
}

namespace {

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    // nlohmann prints the shortest round-trip form with Python's exponent
    // thresholds; Python adds ".0" to integral values, and so does nlohmann.
    out += nlohmann::json(value).dump();
  }
}

// Holds a reference to the options, so they must outlive it; dumps builds one Dumper per call.
class Dumper {
 public:
  explicit Dumper(const DumpOptions& options) : options_(options) {}

  // depth counts the containers around value and sets the indentation of its children.
  void write(std::string& out, const Json& value, int depth) const {
    switch (value.type()) {
      case Json::value_t::object: write_object(out, value, depth); break;
      case Json::value_t::array: write_array(out, value, depth); break;
      case Json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>(), options_.ensure_ascii,
                           options_.keep_invalid_bytes);
        break;
      case Json::value_t::number_float: append_float(out, value.get<double>()); break;
      case Json::value_t::number_integer: out += fmt::format_int(value.get<std::int64_t>()).str(); break;
      case Json::value_t::number_unsigned: out += fmt::format_int(value.get<std::uint64_t>()).str(); break;
      // A discarded value prints as null; null, booleans and any other remaining types use
      // nlohmann's own dump.
      case Json::value_t::discarded: out += "null"; break;
      default: out += value.dump(); break;
    }
  }

 private:
  // With an indent each item ends its line, so the comma takes no trailing space; a flat dump that
  // is not compact separates items with ", ".
  [[nodiscard]] const char* item_separator() const {
    if (options_.compact) return ",";
    return options_.indent ? "," : ", ";
  }
  [[nodiscard]] const char* key_separator() const { return options_.compact ? ":" : ": "; }

  // An indent of 0 still breaks lines, because the test is whether the optional holds a value;
  // indent 2 at depth 3 gives six spaces.
  void newline(std::string& out, int depth) const {
    if (!options_.indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(*options_.indent * depth), ' ');
  }

  void write_object(std::string& out, const Json& value, int depth) const {
    if (value.empty()) {
      out += "{}";
      return;
    }
    using Member = std::pair<const std::string*, const Json*>;
    // Pointers into the object let the members be sorted without copying keys or values; without
    // sort_keys the ordered_json insertion order is kept.
    std::vector<Member> members;
    members.reserve(value.size());
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
      members.emplace_back(&key, &member);
    if (options_.sort_keys) {
      // Keys compare in std::string byte order.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      // The separator goes before every item but the first and the line break after it, so no
      // trailing comma appears.
      if (!first) out += item_separator();
      first = false;
      newline(out, depth + 1);
      append_json_string(out, *key, options_.ensure_ascii, options_.keep_invalid_bytes);
      out += key_separator();
      write(out, *member, depth + 1);
    }
    // The closing bracket returns to the parent's indentation; with no indent it follows the last
    // item directly.
    newline(out, depth);
    out += '}';
  }

  void write_array(std::string& out, const Json& value, int depth) const {
    // Empty containers print as {} or [] on one line even when indenting.
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += item_separator();
      first = false;
      newline(out, depth + 1);
      write(out, element, depth + 1);
    }
    newline(out, depth);
    out += ']';
  }

  const DumpOptions& options_;
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Dumper(options).write(out, value, 0);
  return out;
}

std::string dumps_state_file(const Json& value, bool sort_keys) {
  DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  options.sort_keys = sort_keys;
  // The final line break follows the closing bracket.
  return dumps(value, options) + "\n";
}

// Counts brackets outside string literals. Inside a string a backslash skips the next character,
// so \" does not end it, and stray closers never drive the count below zero. Only depth is
// checked, not validity: with a limit of 2, the text [[[ returns true at its third bracket.
bool json_nesting_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepestJsonNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string json_nesting_error() { return fmt::format("nesting deeper than {} levels", kDeepestJsonNesting); }

Json parse_json(const std::string& text) {
  // The depth check runs first, so deep text fails with json_nesting_error's message instead of
  // reaching Json::parse.
  if (json_nesting_too_deep(text)) throw ValueError(json_nesting_error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    // parse_error for bad text, out_of_range for a number no double holds.
    throw ValueError(error.what());
  }
}

Json parse_json_or_discarded(std::string_view text) {
  if (json_nesting_too_deep(text)) return Json(Json::value_t::discarded);
  // With exceptions turned off, nlohmann returns a discarded value for bad text instead of
  // throwing.
  return Json::parse(text, nullptr, false);
}

std::string compact_json(const Json& value) {
  // Puts the value on one line with "," and ":" and keeps non-ASCII; bytes that are not UTF-8
  // still become U+FFFD, since keep_invalid_bytes keeps its default.
  return dumps(value, {.indent = std::nullopt, .compact = true, .ensure_ascii = false, .sort_keys = false});
}

}  // namespace opforge
