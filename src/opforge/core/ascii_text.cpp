#include "opforge/core/ascii_text.hpp"

namespace opforge {

void lower_ascii_in_place(std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  lower_ascii_in_place(lowered);
  return lowered;
}

}  // namespace opforge
