/*
 * Identifies the single operator file and the numbered round directories of an optimize workspace.
 * Operator candidacy is shared operator discovery applied with the optimize exclusion lists, and
 * both the strict resolver and the lenient finder use that test. Round names are parsed two ways.
 * round_directory_number gives a value bounded by unsigned long long. round_directory_digits gives
 * a digit string without leading zeros, which numbered_round_directories sorts by length and then
 * text so numeric order holds for any size.
 */
#include "opforge/optimize/naming.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

#include "opforge/core/errors.hpp"
#include "opforge/generation/operator_discovery.hpp"

namespace opforge {
namespace {

const std::vector<std::string> kExcludedNames = {"__init__.py"};
// These prefixes keep generated harnesses and optimized copies in the same folder from being
// mistaken for the operator.
const std::vector<std::string> kExcludedPrefixes = {"test_", "differential_test_", "bench_", "opt_"};

}  // namespace

bool is_batch_optimize_operator_candidate(const fs::path& path) {
  return is_batch_operator_candidate(path, kExcludedNames, kExcludedPrefixes);
}

fs::path resolve_batch_optimize_operator_file(const fs::path& workspace,
                                              const std::optional<std::string>& operator_filter) {
  return resolve_batch_operator_file(workspace, is_batch_optimize_operator_candidate,
                                     kNoCandidateOperatorFile, operator_filter);
}

std::optional<fs::path> find_optimize_operator_file(const fs::path& workspace) {
  // Counted directly rather than through the resolver: status and clean ask
  // this for every workspace and only need "exactly one or not".
  std::optional<fs::path> found;
  std::error_code error;
  // Iteration stops quietly on the first error, so an unreadable workspace reports absent, the
  // same as a workspace with no candidate.
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || !is_batch_optimize_operator_candidate(it->path())) continue;
    // A second candidate ends the scan early: two or more candidates count as none.
    if (found) return std::nullopt;
    found = it->path();
  }
  return found;
}

std::optional<unsigned long long> round_directory_number(const std::string& name) {
  const std::string_view prefix = kRoundDirectoryPrefix;
  // The strict `<=` rejects the bare prefix "opt-round-" with no digits.
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(prefix.size());
  // The unsigned char parameter keeps std::isdigit defined for bytes above 127. Signs and spaces
  // fail here, before from_chars sees them.
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  unsigned long long number = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars fails with result_out_of_range above the unsigned long long maximum, so a 25-digit
  // round gives nullopt here, while round_directory_digits still accepts it. "opt-round-007" gives
  // 7.
  if (status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::optional<std::string> round_directory_digits(const std::string& name) {
  const std::string_view prefix = kRoundDirectoryPrefix;
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // For "0042", find_first_not_of gives 2 and the result is "42". For "000" it gives npos, which
  // min clamps to the last index, yielding "0".
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  return std::string(digits.substr(first));
}

std::vector<fs::path> numbered_round_directories(const fs::path& workspace) {
  // Ordered by (length, digits): numeric order for numbers of any size, so a
  // round number past 64 bits still counts, after every smaller one.
  std::vector<std::tuple<std::size_t, std::string, fs::path>> rounds;
  std::error_code error;
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    auto digits = round_directory_digits(it->path().filename().string());
    std::error_code type_error;
    // The name is parsed first and the directory check runs only on matches; entries whose type
    // cannot be read are skipped.
    if (digits && it->is_directory(type_error)) rounds.emplace_back(digits->size(), std::move(*digits), it->path());
  }
  // Tuples compare by digit count, then digits (same length, so numeric), then path. For example,
  // opt-round-9 sorts before opt-round-10, and opt-round-07 and opt-round-7 tie on "7" and fall
  // back to path order.
  std::sort(rounds.begin(), rounds.end());
  std::vector<fs::path> result;
  result.reserve(rounds.size());
  for (auto& round : rounds) result.push_back(std::move(std::get<2>(round)));
  return result;
}

}  // namespace opforge
