/*
 * Turns the two JSON files written by the audit agent into Markdown. The check result becomes
 * labelled "overall:", "failed_checks:" and per-check "result:" lines; the pattern analysis
 * becomes per-round sections, three summary groups and an evidence count. Both renderers accept
 * partial input: a non-array member reads as an empty array, and non-object entries are skipped.
 * Lines are collected in a vector and joined by join_markdown_lines.
 */
#include "opforge/results/log_check_render.hpp"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "opforge/core/ascii_text.hpp"
#include "opforge/results/json_value_text.hpp"

namespace opforge {
namespace {

// The array itself, or an empty one for any other value.
const Json& array_or_empty(const Json& value) {
  // Static, so the returned reference outlives the call; it is built once, on first use.
  static const Json kEmpty = Json::array();
  return value.is_array() ? value : kEmpty;
}

// "round-1, round-2" for [1, 2].
std::string rounds_text(const Json& rounds) {
  // Non-array input gives an empty string. Each element is printed through json_value_text, so [1,
  // 2] gives "round-1, round-2".
  std::string text;
  for (const Json& round : array_or_empty(rounds)) {
    if (!text.empty()) text += ", ";
    text += "round-" + json_value_text(round);
  }
  return text;
}

// Writes the heading, a blank line, one line per object item built by line_of, and a closing blank
// line. Non-object items are skipped, and a group left empty shows "- none".
void add_summary_group(std::vector<std::string>& lines, const std::string& heading, const Json& items,
                       const std::function<std::string(const Json&)>& line_of) {
  lines.push_back(heading);
  lines.emplace_back();
  bool any = false;
  for (const Json& item : array_or_empty(items)) {
    if (!item.is_object()) continue;
    lines.push_back(line_of(item));
    any = true;
  }
  if (!any) lines.emplace_back("- none");
  lines.emplace_back();
}

}  // namespace

std::string render_log_check_markdown(const Json& data) {
  const Json& overall_value = json_member(data, "overall");
  // A null overall renders as FAIL, so the overall line is never blank. Any other value is shown
  // as text, and only the exact "PASS" keeps failed_checks at "none".
  const std::string overall = overall_value.is_null() ? "FAIL" : json_value_text(overall_value);
  std::string failed_checks = "none";
  if (overall != "PASS") {
    const std::string listed = json_value_text(json_member(data, "failed_checks"));
    // With overall FAIL and an empty failed_checks, the line still reads "none".
    if (!listed.empty()) failed_checks = listed;
  }
  // These labels are the ones verdict_from_text looks for, so the Markdown can be judged even when
  // no JSON file exists.
  std::vector<std::string> lines = {
      "summary:",
      "overall: " + overall,
      "failed_checks: " + failed_checks,
      "overview_detail: " + json_value_text(json_member(data, "overview_detail")),
      "",
  };
  for (const Json& check : array_or_empty(json_member(data, "checks"))) {
    if (!check.is_object()) continue;
    const Json& result = json_member(check, "result");
    lines.push_back(fmt::format("{}: {}", json_value_text(json_member(check, "id")),
                                json_value_text(json_member(check, "name"))));
    // A null result is shown as FAIL; a "pass" value is printed through ascii_uppered for the
    // "result:" line.
    lines.push_back("result: " + ascii_uppered(result.is_null() ? "fail" : json_value_text(result)));
    lines.push_back("detail: " + json_value_text(json_member(check, "detail")));
    lines.emplace_back();
  }
  return join_markdown_lines(lines);
}

std::string render_pattern_analysis_markdown(const Json& data) {
  std::vector<std::string> lines = {"# Pattern Analysis", "", "## Per-Round Breakdown", ""};
  for (const Json& round : array_or_empty(json_member(data, "rounds"))) {
    if (!round.is_object()) continue;
    const Json& name = json_member(round, "round");
    // A round entry without a name gets the heading "### unknown".
    lines.push_back("### " + (name.is_null() ? std::string("unknown") : json_value_text(name)));
    lines.emplace_back();
    bool any = false;
    for (const Json& pattern : array_or_empty(json_member(round, "patterns"))) {
      if (!pattern.is_object()) continue;
      any = true;
      lines.push_back(fmt::format("- **{}** (evidence: {})", json_value_text(json_member(pattern, "name")),
                                  json_value_text(json_member(pattern, "evidence"))));
      const std::string source = json_value_text(json_member(pattern, "source"));
      // The Source line is added only when the citation renders as non-empty.
      if (!source.empty()) lines.push_back("  Source: " + source);
    }
    if (!any) lines.emplace_back("- No patterns detected");
    lines.emplace_back();
  }
  lines.emplace_back("## Summary");
  lines.emplace_back();
  const Json& summary = json_member(data, "summary");
  const Json& given = json_member(summary, "given");
  // The three groups are written in a fixed order: given, new, extended.
  add_summary_group(lines, "### Given Patterns (matched staged references)", given, [](const Json& item) {
    return fmt::format("- **{}**: rounds [{}], evidence: {}", json_value_text(json_member(item, "name")),
                       rounds_text(json_member(item, "rounds")), json_value_text(json_member(item, "evidence")));
  });
  add_summary_group(lines, "### New Strategies (not matching any staged reference)", json_member(summary, "new"),
                    [](const Json& item) {
                      return fmt::format("- **{}**: rounds [{}]", json_value_text(json_member(item, "name")),
                                         rounds_text(json_member(item, "rounds")));
                    });
  add_summary_group(lines, "### Extended Patterns (incremental enhancement of known patterns)",
                    json_member(summary, "extended"), [](const Json& item) {
                      return fmt::format("- **{}**: rounds [{}], extends: {}",
                                         json_value_text(json_member(item, "name")),
                                         rounds_text(json_member(item, "rounds")),
                                         json_value_text(json_member(item, "from")));
                    });
  int explicit_count = 0;
  int inferred_count = 0;
  // Only the given group is counted, matching evidence exactly. Any other value, for example
  // "Explicit", counts toward neither total.
  for (const Json& item : array_or_empty(given)) {
    const std::string evidence = json_value_text(json_member(item, "evidence"));
    if (evidence == "explicit") ++explicit_count;
    if (evidence == "inferred") ++inferred_count;
  }
  // The evidence distribution comes last; its final empty entry ends the section.
  lines.insert(lines.end(), {"### Evidence Distribution", "", fmt::format("- explicit: {}", explicit_count),
                             fmt::format("- inferred: {}", inferred_count), ""});
  return join_markdown_lines(lines);
}

}  // namespace opforge
