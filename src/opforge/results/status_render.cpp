// The status report: coloured text on a terminal, plain text otherwise, or a
// Markdown table.
#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "opforge/results/status.hpp"

namespace opforge {
namespace {

constexpr std::string_view kTitleColour = "\x1b[36m";
constexpr std::string_view kBodyColour = "\x1b[37m";
constexpr std::string_view kWarningColour = "\x1b[90m";
constexpr std::string_view kSummaryColour = "\x1b[37m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kLoggedBestWarningPrefix = "numeric best round != logged best";

// Takes the last path component. A path ending in a separator has an empty filename(), so
// "runs/op1/" falls back to the parent's name and gives "op1".
std::string directory_name(const OptimizeStatusWorkspace& result) {
  return result.workspace.filename().empty() ? result.workspace.parent_path().filename().string()
                                             : result.workspace.filename().string();
}

// Returns pointers into `results`, so that vector must stay alive and unchanged while they are
// used. stable_sort keeps input order among workspaces with the same directory name.
std::vector<const OptimizeStatusWorkspace*> by_name(const std::vector<OptimizeStatusWorkspace>& results) {
  std::vector<const OptimizeStatusWorkspace*> sorted;
  for (const auto& result : results) sorted.push_back(&result);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return directory_name(*a) < directory_name(*b);
  });
  return sorted;
}

// Maps no_session, and any value outside the enum, to "NO-SESSION" through the return after the
// switch.
std::string state_word(OptimizeStatusState state) {
  switch (state) {
    case OptimizeStatusState::ok: return "OK";
    case OptimizeStatusState::warning: return "WARN";
    case OptimizeStatusState::no_session: break;
  }
  return "NO-SESSION";
}

// Wraps each line in the given escape sequence and kReset only when colour is on, so piped output
// carries no escape bytes. Every line ends in a newline either way.
class Painter {
 public:
  explicit Painter(bool colour) : colour_(colour) {}
  [[nodiscard]] std::string line(std::string_view colour, const std::string& text) const {
    return colour_ ? fmt::format("{}{}{}\n", colour, text, kReset) : text + "\n";
  }

 private:
  bool colour_;
};

// Lists no-session workspaces first, then the rest, each group in name order: ok "b" with
// no-session "a" and "c" comes out as a, c, b. The per-state counts feed the closing summary line.
std::string render_text(const std::vector<OptimizeStatusWorkspace>& results, bool colour) {
  const Painter paint(colour);
  std::vector<const OptimizeStatusWorkspace*> ordered;
  for (const auto* result : by_name(results)) {
    if (result->state == OptimizeStatusState::no_session) ordered.push_back(result);
  }
  for (const auto* result : by_name(results)) {
    if (result->state != OptimizeStatusState::no_session) ordered.push_back(result);
  }
  std::string text;
  int ok = 0;
  int warning = 0;
  int no_session = 0;
  for (const auto* result : ordered) {
    switch (result->state) {
      case OptimizeStatusState::ok: ++ok; break;
      case OptimizeStatusState::warning: ++warning; break;
      case OptimizeStatusState::no_session: ++no_session; break;
    }
    text += paint.line(kTitleColour, fmt::format("[{}] {}", state_word(result->state), directory_name(*result)));
    // A no-session workspace gets only its title line, though it still counts toward the summary.
    if (result->state == OptimizeStatusState::no_session) continue;
    // Absent figures print "unknown". An avg_improvement of 0.123 prints "+12.3%" and a speedup of
    // 1.234 prints "1.23x".
    const std::string improvement =
        result->avg_improvement ? fmt::format("{:+.1f}%", *result->avg_improvement * 100) : "unknown";
    const std::string speedup = result->geomean_speedup ? fmt::format("{:.2f}x", *result->geomean_speedup) : "unknown";
    text += paint.line(kBodyColour, "  Avg improvement: " + improvement);
    text += paint.line(kBodyColour, "  Geomean speedup: " + speedup);
    text += paint.line(kBodyColour, "  Best round: " + result->best_round.value_or("unknown"));
    if (result->logged_best) text += paint.line(kBodyColour, "  Logged best: " + *result->logged_best);
    if (result->latest_verify_state) {
      text += paint.line(kBodyColour, "  Latest verify: " + result->latest_verify_state->string());
    }
    for (const auto& item : result->warnings) text += paint.line(kWarningColour, "  Warning: " + item);
  }
  text += paint.line(kSummaryColour,
                     fmt::format("Summary: {} ok, {} warning, {} no-session", ok, warning, no_session));
  return text;
}

// One row per workspace in name order, with no-session workspaces left out entirely. An empty
// input gives just the two header lines.
std::string render_markdown(const std::vector<OptimizeStatusWorkspace>& results) {
  std::string text =
      "| 名称 | Geomean speedup | Verified | Verified Geomean speedup | Notes |\n"
      "| --- | --- | --- | --- | --- |\n";
  for (const auto* result : by_name(results)) {
    if (result->state == OptimizeStatusState::no_session) continue;
    std::vector<std::string> notes;
    // The best≠log note needs both rounds known and different; if either is absent, no note is
    // added.
    if (result->best_round && result->logged_best && *result->best_round != *result->logged_best) {
      notes.emplace_back("best≠log");
    }
    // Warnings starting with kLoggedBestWarningPrefix are ignored here, so a workspace whose only
    // warning is that one gets no "warn" note.
    if (std::any_of(result->warnings.begin(), result->warnings.end(),
                    [](const std::string& item) { return !item.starts_with(kLoggedBestWarningPrefix); })) {
      notes.emplace_back("warn");
    }
    text += fmt::format(
        "| {} | {} | {} | {} | {} |\n", directory_name(*result),
        result->geomean_speedup ? fmt::format("{:.2f}x", *result->geomean_speedup) : "-",
        result->verified ? "Verified" : "-",
        result->verified_geomean_speedup ? fmt::format("{:.2f}x", *result->verified_geomean_speedup) : "",
        notes.empty() ? "-" : fmt::format("{}", fmt::join(notes, ",")));
  }
  return text;
}

}  // namespace

int render_optimize_status_results(const std::vector<OptimizeStatusWorkspace>& results, OutputSink& out,
                                   const std::string& format) {
  // One write: the sink is unbuffered and a batch root can have hundreds of lines.
  out.write(format == "markdown" ? render_markdown(results) : render_text(results, out.is_terminal()));
  // Empty input still writes the report (a bare summary or header) but returns 1. Any workspace,
  // even a no-session one, gives 0.
  return results.empty() ? 1 : 0;
}

}  // namespace opforge
