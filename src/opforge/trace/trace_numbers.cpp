/*
 * Integer helpers that clamp or saturate instead of overflowing.
 */
#include "opforge/trace/trace_numbers.hpp"

#include <cmath>
#include <limits>

namespace opforge {

std::int64_t clamped_integer(double value) {
  using Limits = std::numeric_limits<std::int64_t>;
  constexpr double kTwoToThe63 = 9223372036854775808.0;  // exactly a double, one past the largest
  if (std::isnan(value)) return 0;
  // 2^63 and above cannot be converted to std::int64_t. -2^63 itself is exact and converts, so
  // only values below it are clamped.
  if (value >= kTwoToThe63) return Limits::max();
  if (value < -kTwoToThe63) return Limits::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow needs both operands to share a sign, so the sign of b tells which end was passed.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace opforge
