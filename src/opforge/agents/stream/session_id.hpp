#pragma once
// Finding an agent's session id (a UUID) in its output.
#include <optional>
#include <string>
#include <string_view>

namespace opforge {

// The token as a UUID in lower-case 8-4-4-4-12 form when it is one in a
// standard textual form: 32 hex digits with or without hyphens, optionally in
// braces or with the "urn:uuid:" prefix.
std::optional<std::string> normalize_uuid(std::string_view token);

// The session id in one line of output: the JSON fields session_id, sessionId,
// thread_id, threadId, then the whole trimmed line; each candidate with
// double quotes turned into blanks and split at whitespace; the first token
// that is a UUID wins.
std::optional<std::string> extract_session_uuid(std::string_view line);

}  // namespace opforge
