#pragma once
// The fixed texts of a small enumeration, so each mode enum converts to and
// from its command-line and file spelling in one place.
#include <array>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <utility>

#include "opforge/core/errors.hpp"

namespace opforge {

template <typename Enum, std::size_t Count>
class EnumTexts {
 public:
  constexpr EnumTexts(std::string_view what, std::array<std::pair<Enum, std::string_view>, Count> entries)
      : what_(what), entries_(entries) {}

  [[nodiscard]] constexpr std::string_view text(Enum value) const {
    for (const auto& [member, member_text] : entries_) {
      if (member == value) return member_text;
    }
    return {};
  }

  [[nodiscard]] constexpr std::optional<Enum> find(std::string_view wanted) const {
    for (const auto& [member, member_text] : entries_) {
      if (member_text == wanted) return member;
    }
    return std::nullopt;
  }

  // For texts that were checked before they got here (parser choices):
  // anything else is a ValueError naming the text.
  [[nodiscard]] Enum parse(std::string_view wanted) const {
    if (const std::optional<Enum> found = find(wanted)) return *found;
    throw ValueError(fmt::format("unknown {}: {}", what_, wanted));
  }

 private:
  std::string_view what_;
  std::array<std::pair<Enum, std::string_view>, Count> entries_;
};

}  // namespace opforge
