#pragma once
// Agent output, file contents and file names arrive as raw bytes; trace
// lines, parsed JSON and written JSON files must be valid UTF-8, so invalid sequences are replaced, as a decoder
// with errors="replace" would do.
#include <string>
#include <string_view>

namespace opforge {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Length of the valid sequence starting at text[i], or 0 when the bytes there
// do not form one (overlong forms, surrogates and values above U+10FFFF
// included).
[[nodiscard]] std::size_t valid_sequence_length(std::string_view text, std::size_t i);

// Every invalid or truncated sequence becomes U+FFFD; valid text is returned
// unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view text);

}  // namespace opforge
