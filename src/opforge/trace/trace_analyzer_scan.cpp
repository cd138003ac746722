/*
 * Checks that one trace line is a single strict JSON value and, while checking, stores the values
 * found directly in a top-level object into the Field slots that field_for_key picks from the
 * Event. Nested content is validated but kept only as an object or array kind plus whether it has
 * members. A Scanner walks the text with a pointer and an explicit stack of open brackets instead
 * of recursion. Each thread reuses one Scanner, so its buffers survive from line to line. The scan
 * fails on any syntax error, bad escape, invalid UTF-8 or text after the value.
 */
#include "opforge/trace/trace_analyzer_scan.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace opforge::trace_analysis {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a non-hex character, which hex4 treats as failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point of at most 0x10FFFF, the largest escape() can produce; for example 0xE9
// becomes 0xC3 0xA9.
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

class Scanner {
 public:
  // One scanner per thread keeps its buffers from line to line.
  bool run(std::string_view text, Event& event, bool& is_object) {
    // Every pointer and the bracket stack are reset, because a line that failed midway can leave
    // entries on containers_.
    p_ = text.data();
    end_ = text.data() + text.size();
    event_ = &event;
    current_ = nullptr;
    containers_.clear();
    skip_blanks();
    // Set before parsing, so it reports the first non-blank character even when the line then
    // fails.
    is_object = p_ < end_ && *p_ == '{';
    if (!value()) return false;
    skip_blanks();
    // Anything but blanks after the value, as in "{} x", makes the line invalid.
    return p_ == end_;
  }

 private:
  // The parser's states: expecting a value, expecting an object key, or expecting a comma or
  // closing bracket.
  enum class Step { value, key, after_value };

  void skip_blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  // Iterative, so deeply nested input cannot exhaust the stack.
  bool value() {
    Step step = Step::value;
    while (true) {
      switch (step) {
        case Step::value: {
          skip_blanks();
          if (p_ == end_) return false;
          // Taken before the value is parsed, so only the value right after a top-level key can be
          // captured.
          Field* capture = capture_target();
          const char c = *p_;
          if (c == '{' || c == '[') {
            ++p_;
            if (capture != nullptr) {
              capture->kind = c == '{' ? Field::Kind::object : Field::Kind::array;
              capture->has_members = false;
            }
            // Pushed before the empty check so the immediate close below pops the same entry.
            containers_.push_back(c);
            skip_blanks();
            if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
              ++p_;
              containers_.pop_back();
              step = Step::after_value;
            } else {
              if (capture != nullptr) capture->has_members = true;
              // After '{' a key must follow and after '[' a value; trailing commas fail later
              // because ']' is not a scalar and '}' is not a quote.
              step = c == '{' ? Step::key : Step::value;
            }
            break;
          }
          if (!scalar(capture)) return false;
          step = Step::after_value;
          break;
        }
        case Step::key: {
          skip_blanks();
          if (p_ == end_ || *p_ != '"') return false;
          // Only keys of the top-level object are looked up; deeper keys are validated and
          // dropped.
          if (containers_.size() == 1) {
            std::string_view key;
            if (!string_token(nullptr, &key)) return false;
            // When field_for_key gives null, the following value is validated only.
            current_ = field_for_key(*event_, key);
          } else if (!string_token(nullptr, nullptr)) {
            return false;
          }
          skip_blanks();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          step = Step::value;
          break;
        }
        case Step::after_value: {
          skip_blanks();
          // An empty stack means the outermost value has closed.
          if (containers_.empty()) return true;
          if (p_ == end_) return false;
          const char top = containers_.back();
          const char c = *p_++;
          if (c == ',') {
            step = top == '{' ? Step::key : Step::value;
          } else if ((c == '}' && top == '{') || (c == ']' && top == '[')) {
            containers_.pop_back();
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

  // The field a value directly in the top-level object goes to.
  Field* capture_target() {
    // Only values directly inside a top-level object qualify; a top-level array captures nothing.
    if (containers_.size() != 1 || containers_.front() != '{') return nullptr;
    Field* field = current_;
    current_ = nullptr;
    return field;
  }

  bool scalar(Field* capture) {
    const char c = *p_;
    if (c == '"') {
      if (capture == nullptr) return string_token(nullptr, nullptr);
      // On a decoding failure the slot may hold partial text, but the whole scan then fails.
      capture->text.clear();
      if (!string_token(&capture->text, nullptr)) return false;
      capture->kind = Field::Kind::text;
      return true;
    }
    if (c == '-' || is_digit(c)) return number(capture);
    const auto literal = [&](std::string_view word) {
      // The length check comes first so memcmp never reads past the line.
      if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
        return false;
      }
      p_ += word.size();
      return true;
    };
    if (c == 't' && literal("true")) return set(capture, Field::Kind::boolean, true);
    if (c == 'f' && literal("false")) return set(capture, Field::Kind::boolean, false);
    if (c == 'n' && literal("null")) return set(capture, Field::Kind::null, false);
    return false;
  }

  static bool set(Field* capture, Field::Kind kind, bool value) {
    if (capture != nullptr) {
      capture->kind = kind;
      capture->boolean = value;
    }
    return true;
  }

  // Enforces JSON number grammar: "01" stops after the 0 and then fails in after_value, and "1."
  // or "1e" fail here.
  bool number(Field* capture) {
    const char* start = p_;
    bool integral = true;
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
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // Without a slot the number is validated only.
    if (capture == nullptr) return true;
    // The same types a JSON library picks: signed, else unsigned, else double.
    if (integral) {
      std::int64_t signed_value = 0;
      // A value past int64, such as 9223372036854775808, fails here and is tried as unsigned; a
      // negative one that large falls through to double.
      if (std::from_chars(start, p_, signed_value).ec == std::errc()) {
        capture->kind = Field::Kind::integer;
        capture->integer = signed_value;
        return true;
      }
      std::uint64_t unsigned_value = 0;
      if (*start != '-' && std::from_chars(start, p_, unsigned_value).ec == std::errc()) {
        capture->kind = Field::Kind::unsigned_integer;
        capture->unsigned_integer = unsigned_value;
        return true;
      }
    }
    double floating = 0;
    const auto result = std::from_chars(start, p_, floating);
    // A result out of range, such as 1e400, becomes an infinity with the number's sign instead of
    // failing.
    if (result.ec == std::errc::result_out_of_range) {
      floating = *start == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc()) {
      return false;
    }
    capture->kind = Field::Kind::floating;
    capture->floating = floating;
    return true;
  }

  // A string at p_ (on its opening quote). With `out`, its decoded text is
  // appended; with `raw`, the text between the quotes is given when it holds
  // no escape (otherwise the decoded text, kept in key_buffer_).
  bool string_token(std::string* out, std::string_view* raw) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    std::string* target = out;
    while (true) {
      // Plain ASCII runs are the common case: copy them in one go.
      const char* run = p_;
      while (p_ < end_) {
        const auto byte = static_cast<unsigned char>(*p_);
        // A run stops at a quote, a backslash, a control byte or any non-ASCII byte.
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++p_;
      }
      if (target != nullptr) target->append(run, p_);
      // An unterminated string fails.
      if (p_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        ++p_;
        // Without escapes the view points into the line itself; with escapes it points into
        // key_buffer_, which the next escaped key overwrites.
        if (raw != nullptr) *raw = escaped ? std::string_view(key_buffer_) : std::string_view(start, p_ - 1);
        return true;
      }
      // Raw control characters are not allowed inside JSON strings.
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const char* sequence = p_;
        if (!utf8_sequence()) return false;
        if (target != nullptr) target->append(sequence, p_);
        continue;
      }
      // A backslash escape.
      if (!escaped && raw != nullptr) {
        key_buffer_.assign(start, p_);
        target = &key_buffer_;
      }
      escaped = true;
      if (!escape(target)) return false;
    }
  }

  bool escape(std::string* target) {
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

  bool hex4(unsigned& code) {
    // Four characters must remain before any is read.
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
  bool utf8_sequence() {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned char lead = at(0);
    // Every later read is guarded by this count, so at() never goes past the line.
    const std::ptrdiff_t left = end_ - p_;
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !continuation(at(1))) return false;
      p_ += 2;
      return true;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3) return false;
      const unsigned char second = at(1);
      // After E0 the second byte must be at least A0 to exclude overlong forms; after ED at most
      // 9F to exclude surrogates.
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
      // After F0 the second byte must be at least 90 to exclude overlong forms; after F4 at most
      // 8F to stay at or below U+10FFFF.
      const bool second_ok = lead == 0xF0 ? (second >= 0x90 && second <= 0xBF)
                             : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                            : continuation(second);
      if (!second_ok || !continuation(at(2)) || !continuation(at(3))) return false;
      p_ += 4;
      return true;
    }
    // Leads C0, C1, F5 and above, and stray continuation bytes, are rejected.
    return false;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Event* event_ = nullptr;
  Field* current_ = nullptr;
  // The opening bracket of each container still open, innermost last; its size is the current
  // depth.
  std::vector<char> containers_;
  // Holds decoded text of an escaped key between string_token and the caller's use of the returned
  // view.
  std::string key_buffer_;
};

}  // namespace

bool scan_trace_line(std::string_view line, Event& event, bool& is_object) {
  // One scanner per thread, so concurrent scans never share buffers.
  thread_local Scanner scanner;
  return scanner.run(line, event, is_object);
}

}  // namespace opforge::trace_analysis
