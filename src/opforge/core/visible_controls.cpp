#include "opforge/core/visible_controls.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace opforge {
namespace {

constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kC1Lead = 0xc2;  // UTF-8 lead byte of U+0080..U+00BF

bool is_c0_shown(unsigned char byte) { return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == kDelete; }

bool is_c1_at(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == kC1Lead && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

}  // namespace

std::string with_visible_controls(std::string text) {
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Any 0xC2 byte sends the text to the slow pass, even when it starts a printable character;
    // that pass then copies such a character unchanged.
    return is_c0_shown(byte) || byte == kC1Lead;
  });
  if (clean) return text;
  std::string shown;
  shown.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (is_c0_shown(byte)) {
      shown += '^';
      // The caret letter is the byte plus 0x40, so ESC 0x1b gives '[' and carriage return 0x0d
      // gives 'M'.
      shown += byte == kDelete ? '?' : static_cast<char>(byte + 0x40);
    } else if (is_c1_at(text, at)) {
      shown += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++at]));
    } else {
      shown += text[at];
    }
  }
  return shown;
}

}  // namespace opforge
