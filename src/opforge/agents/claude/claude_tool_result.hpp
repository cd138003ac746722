#pragma once
// Reading the result of a tool Claude ran: the text it returned, its return
// code and the line that best explains a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opforge/core/json_text.hpp"

namespace opforge {

// A value as Python's str() shows it (python_str), with non-ASCII text kept.
std::string python_text(const Json& value);

// The `content` of a tool_result block as text: text unchanged; a list joined
// with line feeds from its texts, the `text` of objects that have one and
// the compact JSON of other objects (empty parts and other items left out);
// absent or null content is empty; anything else as python_text.
std::string tool_result_content_text(const Json& content);

// The return code: the first of `return_code`, `exit_code`, `rc` in
// `result` that is an integer or a text of an optional minus and digits;
// else "Exit code N", then "exit status N" in `text` (whole words, any
// letter case); else absent. Numbers beyond 64 bits count as absent.
std::optional<std::int64_t> tool_result_return_code(const Json& result, std::string_view text);

// The line of `text` that best explains a failure, as a one-line excerpt of
// at most 500 characters: the first line matching the first of a list of
// known patterns (ModuleNotFoundError:, ValueError:, ..., "Exit code N"),
// else, in a Python traceback, the last line naming an ...Error: or
// ...Exception:; else absent.
std::optional<std::string> tool_error_line(std::string_view text);

}  // namespace opforge
