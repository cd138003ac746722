#pragma once
// Arithmetic on numbers read from a trace, where any value may come from a
// hostile writer: conversions clamp to the integer range and sums stop at
// its ends instead of overflowing.
#include <cstdint>

namespace opforge {

// The double cut to a whole number (toward zero), clamped to the range of
// std::int64_t; not-a-number is 0.
std::int64_t clamped_integer(double value);

// a + b, held at the largest or smallest std::int64_t instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace opforge
