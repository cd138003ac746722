/*
 * Turns a report-batch state object into one Markdown document: a header, a table of summary
 * counters, one table row per workspace, then a section per workspace with its speedup sparkline,
 * check results and pattern lists, joined at the end by join_markdown_lines. Every lookup goes
 * through json_member and the small helpers here, which turn missing or wrongly typed values into
 * "-", empty text or 0 instead of failing. render_report_batch_file chains the three steps:
 * read_report_batch_state validates the file, render_report_batch builds the text, and the result
 * is written atomically.
 */
#include "opforge/results/report_batch_render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/results/json_value_text.hpp"

namespace opforge {
namespace {

// Eight heights, indexed 0 to 7; speedup_sparkline picks one by rounding share * 7, so a share of
// 0.5 gives lround(3.5) = 4, the fifth block.
constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// Each key descends one level through json_member, so the result is whatever json_member yields
// for the deepest key when an earlier level is absent or not an object.
const Json& path_of(const Json& state, std::initializer_list<std::string_view> keys) {
  const Json* value = &state;
  for (const std::string_view key : keys) value = &json_member(*value, key);
  return *value;
}

// The empty array is static so the returned reference stays valid after the call; null, objects
// and scalars all iterate as no elements.
const Json& array_or_empty(const Json& value) {
  static const Json kEmpty = Json::array();
  return value.is_array() ? value : kEmpty;
}

// Integers count as numbers and come back as doubles; numeric text such as "1.5" is not parsed and
// gives absent.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// 1.234 becomes "1.23x"; anything that is not a JSON number becomes "-".
std::string speedup_text(const Json& value) {
  const std::optional<double> number = number_of(value);
  return number ? fmt::format("{:.2f}x", *number) : "-";
}

// Only integer and text rounds are kept, and others are skipped without a separator, so [3, "4",
// true] gives "round-3, round-4".
std::string rounds_text(const Json& rounds) {
  std::string text;
  for (const Json& round : array_or_empty(rounds)) {
    if (!round.is_number_integer() && !round.is_number_unsigned() && !round.is_string()) continue;
    if (!text.empty()) text += ", ";
    text += "round-" + json_value_text(round);
  }
  return text;
}

void add_counter(std::vector<std::string>& lines, const std::string& label, const Json& value) {
  lines.push_back(fmt::format("| {} | {} |", label, counter_value(value)));
}

// Blocks are emitted in a fixed order; the sparkline and check blocks are left out when empty, and
// the blank line after each block keeps Markdown from merging it with the next.
void add_workspace_section(std::vector<std::string>& lines, const Json& entry) {
  lines.push_back("### " + json_value_text(json_member(entry, "workspace")));
  lines.emplace_back();
  const std::string trend = speedup_sparkline(json_member(entry, "round_speedups"));
  if (!trend.empty()) {
    lines.push_back("**Speedup by round:** " + trend);
    lines.emplace_back();
  }
  const Json& checks = array_or_empty(path_of(entry, {"check", "checks"}));
  if (!checks.empty()) {
    lines.emplace_back("**Check results:**");
    lines.emplace_back();
    for (const Json& check : checks) {
      // Only the exact text "pass" counts as passed; a missing or differently spelled result is
      // shown as FAIL.
      const bool passed = json_member(check, "result") == "pass";
      lines.push_back(fmt::format("- **{}** ({}): {}", json_value_text(json_member(check, "id")),
                                  json_value_text(json_member(check, "name")), passed ? "PASS" : "FAIL"));
      const std::string detail = json_value_text(json_member(check, "detail"));
      if (!detail.empty()) lines.push_back("  - " + detail);
    }
    lines.emplace_back();
  }
  const Json& pattern = json_member(entry, "pattern");
  const Json& given = array_or_empty(json_member(pattern, "given"));
  const Json& fresh = array_or_empty(json_member(pattern, "new"));
  const Json& extended = array_or_empty(json_member(pattern, "extended"));
  // With all three lists empty the section ends without a "Patterns used" heading or its trailing
  // blank line.
  if (given.empty() && fresh.empty() && extended.empty()) return;
  lines.emplace_back("**Patterns used:**");
  lines.emplace_back();
  const auto name_and_rounds = [](const Json& item) {
    return fmt::format("  - {} [{}]", json_value_text(json_member(item, "name")), rounds_text(json_member(item, "rounds")));
  };
  if (!given.empty()) {
    lines.emplace_back("- Given:");
    for (const Json& item : given) {
      lines.push_back(fmt::format("{} ({})", name_and_rounds(item), json_value_text(json_member(item, "evidence"))));
    }
  }
  if (!fresh.empty()) {
    lines.emplace_back("- New:");
    for (const Json& item : fresh) lines.push_back(name_and_rounds(item));
  }
  if (!extended.empty()) {
    lines.emplace_back("- Extended:");
    for (const Json& item : extended) {
      lines.push_back(fmt::format("{} (from: {})", name_and_rounds(item), json_value_text(json_member(item, "from"))));
    }
  }
  lines.emplace_back();
}

}  // namespace

// Unsigned is tested before integer because the integer test also accepts unsigned values, which
// would wrap above INT64_MAX; they are capped instead. Reals are truncated toward zero (-2.5 gives
// -2) and must stay below 9.2e18, just under 2^63, so the cast cannot overflow; NaN and infinities
// give 0. Text is stripped and a leading '+' dropped because from_chars rejects it, so " +12 "
// gives 12, while "12abc" gives 0 since the parse must consume the whole text.
long long counter_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    return std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<long long>(number) : 0;
  }
  if (value.is_string()) {
    std::string_view text = strip_text(value.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return number;
  }
  return 0;
}

// Rounds whose speedup is not a finite number are dropped before scaling, so they neither draw a
// block nor stretch the range. The best index moves only on a strictly higher value, so ties keep
// the earliest round. When all values are equal every share is 1.0 and every block is full height.
// Example: speedups 1.0, 1.5, 2.0 give shares 0, 0.5, 1, blocks ▁, ▅, [█], and the label
// "round-1–round-3, best round-3 (2.00x)", where the range names the first and last rounds in
// input order.
std::string speedup_sparkline(const Json& round_speedups) {
  std::vector<std::pair<std::string, double>> rounds;
  for (const Json& round : array_or_empty(round_speedups)) {
    const std::optional<double> speedup = number_of(json_member(round, "geomean_speedup"));
    if (speedup && std::isfinite(*speedup)) rounds.emplace_back(json_value_text(json_member(round, "round")), *speedup);
  }
  if (rounds.empty()) return "";
  double low = rounds.front().second;
  double high = low;
  std::size_t best = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    low = std::min(low, rounds[i].second);
    if (rounds[i].second > high) {
      high = rounds[i].second;
      best = i;
    }
  }
  std::string line = "`";
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const double share = high > low ? (rounds[i].second - low) / (high - low) : 1.0;
    const char* block = kBlocks[static_cast<std::size_t>(std::lround(share * 7))];
    line += i == best ? fmt::format("[{}]", block) : std::string(block);
  }
  return line + fmt::format("` {}–{}, best {} ({:.2f}x)", rounds.front().first, rounds.back().first,
                            rounds[best].first, rounds[best].second);
}

// Non-object workspace entries are skipped in both the table loop and the section loop, so each
// row has a matching section. A null batch_root reads "unknown" and a null best round "-".
std::string render_report_batch(const Json& state) {
  const Json& root_value = json_member(state, "batch_root");
  std::vector<std::string> lines = {
      "# Batch Report",
      "",
      "**Generated**: " + json_value_text(json_member(state, "generated_at")),
      "**Batch root**: " + (root_value.is_null() ? std::string("unknown") : json_value_text(root_value)),
      "",
      "## Summary",
      "",
      "| Metric | Value |",
      "|---|---|",
  };
  const Json& summary = json_member(state, "summary");
  add_counter(lines, "Total workspaces", json_member(summary, "total_workspaces"));
  // Each row points at the sub-object holding its counter, so one array lists all twelve rows; the
  // pointers refer into `state`, which outlives the loop.
  struct Counter {
    const char* label;
    const Json* counters;
    const char* key;
  };
  const Json& process = path_of(summary, {"optimize", "process"});
  const Json& health = path_of(summary, {"optimize", "health"});
  const Json& verify = json_member(summary, "verify");
  const Json& check = json_member(summary, "check");
  const Counter counters[] = {
      {"Process — completed", &process, "completed"},  {"Process — incomplete", &process, "incomplete"},
      {"Process — skipped", &process, "skipped"},      {"Optimize health — ok", &health, "ok"},
      {"Optimize health — warning", &health, "warning"}, {"Optimize health — no-session", &health, "no_session"},
      {"Verify — passed", &verify, "passed"},          {"Verify — failed", &verify, "failed"},
      {"Verify — skipped", &verify, "skipped"},        {"Check — passed", &check, "passed"},
      {"Check — failed", &check, "failed"},            {"Check — skipped", &check, "skipped"},
  };
  for (const Counter& counter : counters) add_counter(lines, counter.label, json_member(*counter.counters, counter.key));
  lines.insert(lines.end(), {"", "## Workspaces", "", "| Workspace | Status | Optimize | Best Round | Best Speedup | Verify | Check |",
                             "|---|---|---|---|---|---|---|"});
  const Json& workspaces = array_or_empty(json_member(state, "workspaces"));
  for (const Json& entry : workspaces) {
    if (!entry.is_object()) continue;
    const Json& best_round = path_of(entry, {"optimize", "best_round"});
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} |", json_value_text(json_member(entry, "workspace")),
                                json_value_text(json_member(entry, "status")),
                                json_value_text(path_of(entry, {"optimize", "status"})),
                                best_round.is_null() ? "-" : json_value_text(best_round),
                                speedup_text(path_of(entry, {"optimize", "best_geomean_speedup"})),
                                json_value_text(path_of(entry, {"verify", "status"})),
                                json_value_text(path_of(entry, {"check", "status"}))));
  }
  lines.emplace_back();
  for (const Json& entry : workspaces) {
    if (entry.is_object()) add_workspace_section(lines, entry);
  }
  return join_markdown_lines(lines);
}

// A ValueError from parsing is turned into null so that invalid JSON and JSON that is not an
// object raise the same RuntimeError; errors from reading the file are not caught here.
Json read_report_batch_state(const fs::path& state_path) {
  Json state;
  try {
    state = parse_json(repair_utf8(read_text_file(state_path)));
  } catch (const ValueError&) {
    state = nullptr;
  }
  if (!state.is_object()) {
    throw RuntimeError(fmt::format("{} did not contain a JSON object", state_path.filename().string()));
  }
  return state;
}

// The state is read and rendered before anything is written, so a bad state file leaves no output
// file behind.
fs::path render_report_batch_file(const fs::path& state_path, const std::optional<fs::path>& output) {
  const fs::path path = output.value_or(state_path.parent_path() / "report-batch.md");
  write_file_atomically(path, render_report_batch(read_report_batch_state(state_path)));
  return path;
}

}  // namespace opforge
