/*
 * Validates a run skill's reply and converts it into an AgentResult, using Python-like truth and
 * integer parsing for its fields.
 */
#include "opforge/skills/run_payload.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

// Python's bool() of a JSON value.
bool truth(const Json& value) {
  // Examples: 0, 0.0, "", [] and {} are false, while "0" and [0] are true.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// int(str(value)): surrounding blanks and a sign allowed, nothing else.
int parse_return_code(const Json& value) {
  const std::string text = python_str(value);
  const std::string digits(trim_blanks(text));
  // One optional sign is skipped, then at least one digit and nothing else must remain. So " -3 "
  // gives -3, while "+", "3.0" and "1e3" are rejected.
  const std::size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
  const bool well_formed = digits.size() > start &&
                           digits.find_first_not_of("0123456789", start) == std::string::npos;
  errno = 0;
  const long long number = well_formed ? std::strtoll(digits.c_str(), nullptr, 10) : 0;
  // Values outside int, such as 3000000000, are rejected, as are those strtoll reports as out of
  // range.
  if (!well_formed || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
    throw ValueError(fmt::format("Run skill result payload has a return_code that is not an integer: {}",
                                 text));
  }
  return static_cast<int>(number);
}

}  // namespace

AgentResult run_payload_to_result(const Json& payload) {
  if (!payload.is_object()) {
    throw TypeError(fmt::format("Run skill result payload must be a mapping, got {}", dumps(payload)));
  }
  // Already in sorted order, so the message lists them sorted.
  static constexpr std::array<const char*, 3> kRequired{"return_code", "stderr", "stdout"};
  std::string missing;
  for (const char* key : kRequired) {
    // Every absent key is gathered before failing: missing stderr and stdout gives "stderr,
    // stdout".
    if (payload.contains(key)) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) {
    throw ValueError("Run skill result payload is missing required keys: " + missing);
  }

  AgentResult result;
  result.return_code = parse_return_code(payload["return_code"]);
  result.stdout_text = python_str(payload["stdout"]);
  result.stderr_text = python_str(payload["stderr"]);
  // stalled keeps the AgentResult default when absent, and a null session_id is treated as absent.
  if (const auto stalled = payload.find("stalled"); stalled != payload.end()) {
    result.stalled = truth(*stalled);
  }
  if (const auto session = payload.find("session_id"); session != payload.end() && !session->is_null()) {
    result.session_id = python_str(*session);
  }
  return result;
}

}  // namespace opforge
