#include "opforge/skills/host_line.hpp"

#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/utf8_repair.hpp"

namespace opforge {
namespace {

// The JSON parser takes UTF-8 only, so the raw bytes of a reply travel
// through it as code points of the last 129 in plane 16 (private use):
// byte 0x80 + k as U+10FF80 + k, and a genuine one of those code points
// behind the marker U+10FF7F. Strings are mapped back once parsed.
constexpr unsigned char kPlane16Lead = 0xF4;
constexpr unsigned char kPlane16Second = 0x8F;
constexpr unsigned char kMarkerThird = 0xBD;
constexpr unsigned char kMarkerFourth = 0xBF;

bool is_stand_in_range(std::string_view text, std::size_t i) {
  // U+10FF7F .. U+10FFFF
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  return byte(i) == kPlane16Lead && byte(i + 1) == kPlane16Second &&
         (byte(i + 2) == 0xBE || byte(i + 2) == 0xBF || (byte(i + 2) == kMarkerThird && byte(i + 3) == kMarkerFourth));
}

void append_stand_in(std::string& out, unsigned char raw) {
  // U+10FF80 + (raw - 0x80): F4 8F BE 80..BF for 0x80..0xBF, F4 8F BF 80..BF for 0xC0..0xFF.
  out += static_cast<char>(kPlane16Lead);
  out += static_cast<char>(kPlane16Second);
  out += static_cast<char>(raw < 0xC0 ? 0xBE : 0xBF);
  out += static_cast<char>(0x80 | (raw & 0x3F));
}

// The line with every raw byte replaced by its stand-in; false when there was
// nothing to replace (the common case: the line is used as it is).
bool encode_raw_bytes(std::string_view line, std::string& out) {
  bool changed = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t length = valid_sequence_length(line, i);
    if (length == 0) {
      if (!changed) out.assign(line.substr(0, i));
      changed = true;
      append_stand_in(out, static_cast<unsigned char>(line[i]));
      ++i;
      continue;
    }
    if (length == 4 && is_stand_in_range(line, i)) {
      if (!changed) out.assign(line.substr(0, i));
      changed = true;
      out += "\xF4\x8F\xBD\xBF";  // the marker, then the genuine code point
    }
    if (changed) out.append(line.substr(i, length));
    i += length;
  }
  return changed;
}

std::string decode_raw_bytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (i + 4 <= text.size() && is_stand_in_range(text, i)) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == kMarkerThird) {
        out.append(text, i + 4, 4);  // a genuine code point follows the marker
        i += 8;
        continue;
      }
      const auto fourth = static_cast<unsigned char>(text[i + 3]);
      out += static_cast<char>((third == 0xBE ? 0x80 : 0xC0) | (fourth & 0x3F));
      i += 4;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Builds the document from parser events. Members are appended: the host's
// json.dumps never repeats a key, and the keyed insert of an ordered object
// searches every earlier member, which makes a large id map quadratic.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(bool decode) : decode_(decode) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(decode_ ? decode_raw_bytes(value) : std::move(value))); }
  bool binary(binary_t&) override { return false; }  // JSON text holds none
  bool start_object(std::size_t) override {
    open_.push_back(&slot(Json::object()));
    return true;
  }
  bool key(string_t& value) override {
    key_ = decode_ ? decode_raw_bytes(value) : std::move(value);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(&slot(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw ValueError(error.what());
  }

  Json take() { return std::move(root_); }

 private:
  bool add(Json value) {
    slot(std::move(value));
    return true;
  }

  // Places the value in the innermost open container (only that one grows,
  // so the pointers to the outer ones stay valid).
  Json& slot(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return elements.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return members.back().second;
  }

  bool decode_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

std::string host_line(const Json& message) {
  DumpOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  options.keep_invalid_bytes = true;
  return dumps(message, options) + "\n";
}

Json parse_host_line(std::string_view line) {
  std::string encoded;
  const bool decode = encode_raw_bytes(line, encoded);
  DocumentBuilder builder(decode);
  if (decode) {
    Json::sax_parse(encoded, &builder);
  } else {
    Json::sax_parse(line, &builder);
  }
  return builder.take();
}

}  // namespace opforge
