/*
 * Checks the two log-check JSON documents and collects readable error texts instead of stopping at
 * the first problem. Each public validator rejects a non-object at once, then checks its top-level
 * fields in a fixed order and hands each array or object to a helper that appends to the same
 * error vector. While walking the checks, the helper records which known ids were seen and whether
 * any result was pass or fail, so the overall verdict can be compared with them. The rounds and
 * summary of a pattern analysis are checked independently of each other.
 */
#include "opforge/results/log_check_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "opforge/results/json_value_text.hpp"

namespace opforge {
namespace {

// Exact, case-sensitive match on a string value: check results use lower-case "pass"/"fail" while
// the overall verdict uses "PASS"/"FAIL".
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A truth value is not an integer here, whatever Python would say.
bool is_integer(const Json& value) { return value.is_number_integer(); }

// An empty array counts as valid, since std::all_of holds over no items.
bool is_integer_array(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& item) { return is_integer(item); });
}

// Every entry is checked even after an error, so the texts come out in index order. All eight ids
// are not required to be present: only unknown and repeated ids are reported.
void validate_checks(const Json& checks, const Json& overall, std::vector<std::string>& errors) {
  std::set<std::string> seen;
  bool any_result = false;
  bool any_fail = false;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Json& check = checks[i];
    if (!check.is_object()) {
      errors.push_back(fmt::format("checks[{}] must be an object", i));
      continue;
    }
    const Json& id = json_member(check, "id");
    if (!id.is_string()) {
      errors.push_back(fmt::format("checks[{}].id missing or not a string", i));
    } else {
      const std::string& text = id.get_ref<const std::string&>();
      // An unknown id is never inserted into `seen`, so it cannot also be reported as a duplicate.
      if (std::find(kLogCheckIds.begin(), kLogCheckIds.end(), text) == kLogCheckIds.end()) {
        errors.push_back(fmt::format("checks[{}].id '{}' is not a valid check id", i, text));
      } else if (!seen.insert(text).second) {
        errors.push_back(fmt::format("checks[{}].id '{}' is duplicated", i, text));
      }
    }
    if (!json_member(check, "name").is_string()) errors.push_back(fmt::format("checks[{}].name missing or not a string", i));
    const Json& result = json_member(check, "result");
    // Only a valid result feeds the verdict flags; an invalid one adds an error and counts as
    // neither.
    if (is_text(result, "pass") || is_text(result, "fail")) {
      any_result = true;
      any_fail = any_fail || is_text(result, "fail");
    } else {
      errors.push_back(fmt::format("checks[{}].result must be 'pass' or 'fail'", i));
    }
  }
  if (is_text(overall, "PASS") && any_fail) errors.emplace_back("overall is PASS but some checks have result 'fail'");
  // The any_result guard keeps this quiet when no check has a valid result: overall FAIL over
  // checks whose results are all invalid raises only the per-check errors.
  if (is_text(overall, "FAIL") && any_result && !any_fail) {
    errors.emplace_back("overall is FAIL but all checks have result 'pass'");
  }
}

void validate_rounds(const Json& rounds, std::vector<std::string>& errors) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Json& round = rounds[i];
    if (!round.is_object()) {
      errors.push_back(fmt::format("rounds[{}] must be an object", i));
      continue;
    }
    if (!json_member(round, "round").is_string()) errors.push_back(fmt::format("rounds[{}].round missing or not a string", i));
    const Json& patterns = json_member(round, "patterns");
    // Without an array, the patterns of this round are not examined at all.
    if (!patterns.is_array()) {
      errors.push_back(fmt::format("rounds[{}].patterns must be an array", i));
      continue;
    }
    for (std::size_t j = 0; j < patterns.size(); ++j) {
      const Json& pattern = patterns[j];
      if (!pattern.is_object()) {
        errors.push_back(fmt::format("rounds[{}].patterns[{}] must be an object", i, j));
        continue;
      }
      if (!json_member(pattern, "name").is_string()) errors.push_back(fmt::format("rounds[{}].patterns[{}].name missing", i, j));
      const Json& evidence = json_member(pattern, "evidence");
      // An evidence value missing or of the wrong type fails the same way as an unknown string.
      if (!is_text(evidence, "explicit") && !is_text(evidence, "inferred")) {
        errors.push_back(fmt::format("rounds[{}].patterns[{}].evidence must be 'explicit' or 'inferred'", i, j));
      }
    }
  }
}

void validate_summary(const Json& summary, std::vector<std::string>& errors) {
  // All three lists must exist as arrays, even when empty.
  for (const char* key : {"given", "new", "extended"}) {
    const Json& items = json_member(summary, key);
    if (!items.is_array()) {
      errors.push_back(fmt::format("summary.{} must be an array", key));
      continue;
    }
    const bool extended = std::string_view(key) == "extended";
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      if (!item.is_object()) {
        errors.push_back(fmt::format("summary.{}[{}] must be an object", key, i));
        continue;
      }
      if (!json_member(item, "name").is_string()) errors.push_back(fmt::format("summary.{}[{}].name missing", key, i));
      // "given" and "new" items must carry a rounds array, possibly empty, of integers; "extended"
      // items need a "from" string instead and their rounds are not checked.
      if (!extended && !is_integer_array(json_member(item, "rounds"))) {
        errors.push_back(fmt::format("summary.{}[{}].rounds must be an array of ints", key, i));
      }
      if (extended && !json_member(item, "from").is_string()) errors.push_back(fmt::format("summary.extended[{}].from missing", i));
    }
  }
}

}  // namespace

std::vector<std::string> validate_log_check_json(const Json& data) {
  // A non-object yields this single error and nothing else is examined.
  if (!data.is_object()) return {"expected a JSON object"};
  std::vector<std::string> errors;
  if (!is_integer(json_member(data, "schema_version"))) errors.emplace_back("missing or invalid schema_version (must be int)");
  const Json& overall = json_member(data, "overall");
  if (!is_text(overall, "PASS") && !is_text(overall, "FAIL")) errors.emplace_back("overall must be 'PASS' or 'FAIL'");
  const Json& checks = json_member(data, "checks");
  // An empty or non-array checks member produces one error and skips the per-check checks, so the
  // PASS/FAIL consistency test never runs then.
  if (!checks.is_array() || checks.empty()) {
    errors.emplace_back("checks must be a non-empty array");
  } else {
    validate_checks(checks, overall, errors);
  }
  return errors;
}

// An empty rounds array is valid; errors for rounds come before those for the summary.
std::vector<std::string> validate_pattern_analysis_json(const Json& data) {
  if (!data.is_object()) return {"expected a JSON object"};
  std::vector<std::string> errors;
  if (!is_integer(json_member(data, "schema_version"))) errors.emplace_back("missing or invalid schema_version (must be int)");
  const Json& rounds = json_member(data, "rounds");
  if (!rounds.is_array()) {
    errors.emplace_back("rounds must be an array");
  } else {
    validate_rounds(rounds, errors);
  }
  const Json& summary = json_member(data, "summary");
  if (!summary.is_object()) {
    errors.emplace_back("summary must be an object");
  } else {
    validate_summary(summary, errors);
  }
  return errors;
}

}  // namespace opforge
