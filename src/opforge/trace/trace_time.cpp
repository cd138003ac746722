/*
 * Turns ISO-8601 date and time text into microseconds since 1970-01-01 so that two event times can
 * be subtracted. parse_iso_time reads the date with a Cursor and converts it to days with
 * days_from_civil. It then adds the clock from parse_clock and, when an offset follows, moves the
 * value to UTC. timestamp_difference_ms parses both texts and refuses to compare a time that has
 * an offset with one that has none.
 */
#include "opforge/trace/trace_time.hpp"

#include <cctype>

namespace opforge {
namespace {

// A forward-only reader over the text. A failed digits() or accept() leaves the position where it
// was, and peek() gives '\0' past the end, so no digit or sign test matches there.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool done() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> digits(std::size_t count) {
    if (pos_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // One or more digits read as a fraction of a second, in microseconds
  // (digits past the sixth are cut off).
  std::optional<int> fraction() {
    int value = 0;
    std::size_t count = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      if (count < 6) value = value * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    // Scales to microseconds by the number of digits read: "5" gives 5 and then 500000, and
    // "1234567" keeps 123456.
    for (std::size_t i = count; i < 6; ++i) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers must check that month is 1 to 12 first; parse_iso_time does so earlier in the same
  // condition, before this call.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 shifts to year 1969, because January counts in the previous March-based
  // year. That gives era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is
  // 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// hh[:mm[:ss[.ffffff]]] or the same without colons; seconds in microseconds.
std::optional<std::int64_t> parse_clock(Cursor& in, bool allow_fraction) {
  const auto hour = in.digits(2);
  if (!hour) return std::nullopt;
  int minute = 0;
  int second = 0;
  int micros = 0;
  // The first separator fixes the form for the rest. After "09:15" only a colon leads to seconds,
  // so "09:1502" stops after the minutes, and its trailing digits then fail the end check in
  // parse_iso_time.
  const bool colons = in.peek() == ':';
  if (colons ? in.accept(':') : std::isdigit(static_cast<unsigned char>(in.peek())) != 0) {
    const auto m = in.digits(2);
    if (!m) return std::nullopt;
    minute = *m;
    if (colons ? in.accept(':') : std::isdigit(static_cast<unsigned char>(in.peek())) != 0) {
      const auto s = in.digits(2);
      if (!s) return std::nullopt;
      second = *s;
      if (allow_fraction && (in.accept('.') || in.accept(','))) {
        const auto f = in.fraction();
        if (!f) return std::nullopt;
        micros = *f;
      }
    }
  }
  if (*hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return ((static_cast<std::int64_t>(*hour) * 60 + minute) * 60 + second) * 1000000 + micros;
}

}  // namespace

std::optional<IsoTime> parse_iso_time(std::string_view text) {
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year) return std::nullopt;
  const bool dashes = in.accept('-');
  const auto month = in.digits(2);
  if (!month || (dashes && !in.accept('-'))) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  IsoTime result;
  result.microseconds = days_from_civil(*year, *month, *day) * 86400 * 1000000;
  if (in.done()) return result;
  if (!in.accept('T') && !in.accept('t') && !in.accept(' ')) return std::nullopt;
  const auto clock = parse_clock(in, true);
  if (!clock) return std::nullopt;
  result.microseconds += *clock;
  if (in.accept('Z') || in.accept('z')) {
    result.has_offset = true;
  } else if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    in.accept(in.peek());
    const auto offset = parse_clock(in, true);
    if (!offset) return std::nullopt;
    // A positive offset is subtracted to reach UTC, so 09:15+08:00 becomes 01:15.
    result.microseconds += negative ? *offset : -*offset;
    result.has_offset = true;
  }
  if (!in.done()) return std::nullopt;
  return result;
}

std::int64_t timestamp_difference_ms(std::string_view start, std::string_view end) {
  const auto from = parse_iso_time(start);
  const auto to = parse_iso_time(end);
  if (!from || !to || from->has_offset != to->has_offset) return 0;
  // Division truncates toward zero, so 09:15:02.123 to 09:15:03 gives 877; a negative result is
  // reported as 0.
  const std::int64_t difference = (to->microseconds - from->microseconds) / 1000;
  return difference > 0 ? difference : 0;
}

}  // namespace opforge
