#pragma once
// Agent output and file contents arrive as raw bytes; trace lines and parsed
// JSON must be valid UTF-8, so invalid sequences are replaced, as a decoder
// with errors="replace" would do.
#include <string>
#include <string_view>

namespace opforge {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Every invalid or truncated sequence becomes U+FFFD; valid text is returned
// unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view text);

}  // namespace opforge
