#pragma once
// The lines exchanged with the skill host: compact JSON whose strings may
// carry the raw bytes of file names that are not UTF-8. The host reads and
// writes them with Python's surrogateescape, so a name reaches a script as
// os.fsdecode gives it and comes back byte for byte.
#include <string>
#include <string_view>

#include "opforge/core/json_text.hpp"

namespace opforge {

// The request as one line, with its final line break.
std::string host_line(const Json& message);

// A reply line. Linear in its size, however many members an object has (a
// perf file's id map can hold hundreds of thousands). ValueError when the
// text is not JSON.
Json parse_host_line(std::string_view line);

}  // namespace opforge
