/*
 * Finds a UUID-shaped session id in one line of agent output and returns it in lower-case
 * 8-4-4-4-12 form. extract_session_uuid gathers candidate texts: first the values of the known id
 * members when the line parses as a JSON object, then the whole trimmed line. It splits each
 * candidate into words at blanks and quotes and hands words of plausible length to normalize_uuid,
 * which strips an optional urn prefix or braces and checks the digit layout. The first word that
 * normalizes wins, so an id member takes priority over any UUID elsewhere in the line.
 */
#include "opforge/agents/stream/session_id.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/json_depth.hpp"
#include "opforge/core/json_text.hpp"

namespace opforge {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checked in this order, so session_id beats threadId when a line carries both; the same list
// gates the parse.
const char* const kSessionKeys[] = {"session_id", "sessionId", "thread_id", "threadId"};

// A non-string member becomes its JSON text, so a UUID inside a number-less object or array is
// still scanned for.
std::string candidate_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumps(value);
}

}  // namespace

std::optional<std::string> normalize_uuid(std::string_view token) {
  // Lowering first lets an upper-case "URN:UUID:" prefix and upper-case hex through, and makes the
  // result lower-case.
  std::string text = ascii_lowered(token);
  // rfind at position 0 is a prefix test; 9 is the prefix's length.
  if (text.rfind("urn:uuid:", 0) == 0) {
    text.erase(0, 9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
      if (!hyphen_slot) digits += text[i];
    }
  } else if (text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex)) {
    digits = text;
  } else {
    return std::nullopt;
  }
  // digits holds exactly 32 hex digits here, regrouped as 8-4-4-4-12.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::optional<std::string> extract_session_uuid(std::string_view line) {
  std::vector<std::string> candidates;
  // Parsing is only worth it when one of the keys is there at all: this runs
  // on every chunk of output until an id turns up.
  const std::string_view opening = trim_leading_blanks(line);
  // A plain substring search over the whole line, so a key named inside a string value also
  // triggers a parse; the parse decides.
  const bool names_a_key =
      !opening.empty() && opening.front() == '{' &&
      std::any_of(std::begin(kSessionKeys), std::end(kSessionKeys),
                  [&](const char* key) { return line.find(key) != std::string_view::npos; });
  if (names_a_key) {
    // A line that fails to parse gives no member candidates but still the whole-line candidate.
    const Json parsed = parse_json_or_discarded(line);
    if (parsed.is_object()) {
      for (const char* key : kSessionKeys) {
        const auto it = parsed.find(key);
        if (it == parsed.end() || it->is_null()) continue;
        candidates.push_back(candidate_text(*it));
      }
    }
  }
  if (const std::string_view whole = trim_blanks(line); !whole.empty()) candidates.emplace_back(whole);

  for (const std::string& candidate : candidates) {
    // Words split at white space and quotes; no id is shorter than 32
    // characters or longer than "urn:uuid:" and 36.
    const auto separates = [](char c) { return c == '"' || c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t at = 0;
    while (at < candidate.size()) {
      while (at < candidate.size() && separates(candidate[at])) ++at;
      std::size_t end = at;
      while (end < candidate.size() && !separates(candidate[end])) ++end;
      const std::size_t length = end - at;
      // 45 is "urn:uuid:" (9) plus 36; the braced form is 38 and fits.
      if (length >= 32 && length <= 45) {
        if (auto uuid = normalize_uuid(std::string_view(candidate).substr(at, length))) return uuid;
      }
      at = end;
    }
  }
  return std::nullopt;
}

}  // namespace opforge
