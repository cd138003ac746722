// log-check-batch: one log check per workspace on a worker pool, a summary
// file in the root and the shared batch result lines.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/generation/batch_runner.hpp"
#include "opforge/optimize/batch_results.hpp"
#include "opforge/results/batch_discovery.hpp"
#include "opforge/results/json_value_text.hpp"
#include "opforge/results/log_check.hpp"
#include "opforge/results/log_check_validation.hpp"
#include "opforge/results/status.hpp"

namespace opforge {
namespace {

// One workspace's row. The result feeds both the summary file and the shared batch result lines,
// while the earlier-failure flag is read only by render_summary.
struct WorkspaceCheck {
  BatchOptimizeResult result;
  // A skipped workspace's earlier result that did not pass: the batch as a
  // whole cannot pass over it.
  bool earlier_result_failed = false;
};

// Keeps only the stem and adds ".json": "report.md" gives "report.json", a name without an
// extension just gains one, and "log_check_result.json" maps to itself.
std::string json_name_of(const std::string& result_file) { return fs::path(result_file).stem().string() + ".json"; }

// Reads the agent's JSON result (after repairing its UTF-8) and turns it into a verdict. A read or
// parse failure thrown as Error becomes a failed verdict carrying the error text, so one bad file
// fails only its own workspace.
LogCheckVerdict verdict_from_json(const fs::path& json_path) {
  const std::string name = json_path.filename().string();
  Json data;
  try {
    data = parse_json(repair_utf8(read_text_file(json_path)));
  } catch (const Error& failure) {
    return {false, fmt::format("failed to read {}: {}", name, failure.what())};
  }
  if (!data.is_object()) return {false, fmt::format("{} is not a JSON object", name)};
  // Matched against the exact strings "PASS" and "FAIL"; any other value, such as lowercase
  // "pass", ends in the unexpected-value message below.
  const Json& overall = json_member(data, "overall");
  if (overall == "PASS") {
    // A verdict its own checks contradict is no pass.
    if (!validate_log_check_json(data).empty()) return {false, "overall PASS contradicted by check results"};
    return {true, "overall PASS"};
  }
  if (overall == "FAIL") {
    // The failed_checks text becomes the line's message; when it renders as empty, the generic
    // "overall FAIL" is used instead.
    const std::string failed = json_value_text(json_member(data, "failed_checks"));
    return {false, failed.empty() ? "overall FAIL" : failed};
  }
  return {false, "unexpected overall value: " + json_value_text(overall)};
}

// The value after "label" on the first trimmed line that starts with it.
std::optional<std::string> labelled_line(std::string_view text, std::string_view label) {
  // Walks the text as views without copying it. Each line is trimmed before the prefix test, so "
  // overall: PASS" still matches and yields "PASS".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = strip_text(text.substr(0, end));
    if (line.starts_with(label)) return std::string(strip_text(line.substr(label.size())));
    // The last line had no newline; stopping here avoids remove_prefix(npos + 1), which wraps to 0
    // and would loop forever on the same line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Fallback used when the result has no JSON sibling: judges the text form, such as the Markdown
// written by render_log_check_markdown, by its labels.
LogCheckVerdict verdict_from_text(const fs::path& result_file) {
  std::string text;
  try {
    text = repair_utf8(read_text_file(result_file));
  } catch (const Error& failure) {
    return {false, fmt::format("failed to read {}: {}", result_file.filename().string(), failure.what())};
  }
  const std::optional<std::string> overall = labelled_line(text, "overall:");
  const std::string failed = labelled_line(text, "failed_checks:").value_or("");
  // A labelled overall decides. Example: "overall: FAIL" plus "failed_checks: check-3: autotune"
  // gives a failed verdict with the message "check-3: autotune".
  if (overall == "PASS") return {true, "overall PASS"};
  if (overall == "FAIL") return {false, failed.empty() ? "overall FAIL" : failed};
  // Without an overall line, per-check "result:" lines anywhere in the text decide. FAIL is tested
  // first, so one failing check outweighs any number of passes, and a text with neither label
  // fails.
  if (text.find("result: FAIL") != std::string::npos) return {false, "missing overall summary; found result: FAIL"};
  if (text.find("result: PASS") != std::string::npos) {
    return {true, "missing overall summary; all visible results are PASS"};
  }
  return {false, "missing overall summary"};
}

// Skips workspaces without optimize artifacts or with an existing result. Otherwise it runs one
// log check and then judges the result file that the check should have left.
WorkspaceCheck check_workspace(const fs::path& workspace, const LogCheckBatchOptions& options, OutputSink& out,
                               OutputSink& err) {
  const std::string& result_name = options.check.result_file;
  const fs::path result_path = workspace / result_name;
  if (!workspace_has_optimize_artifacts(workspace)) {
    return {{workspace, BatchOutcome::skipped, "no optimize artifacts found"}};
  }
  std::error_code error;
  // The error_code overload returns false instead of throwing on a filesystem error, so such a
  // workspace is checked again rather than skipped.
  if (fs::exists(result_path, error)) {
    // An existing result is not rerun, but its verdict is still read so that a failing earlier
    // audit can block the batch's overall PASS.
    return {{workspace, BatchOutcome::skipped, "report already exists"},
            !summarize_log_check_result(result_path).passed};
  }
  LogCheckOptions single = options.check;
  // The single run is pointed at the JSON name derived from the configured result file. After a
  // zero exit, the configured name itself must exist; with the defaults both names are
  // log_check_result.json.
  single.result_file = json_name_of(result_name);
  const int code = run_log_check(workspace, single, out, err);
  // A nonzero exit fails the workspace without reading any file, and the code is carried into the
  // message.
  if (code != 0) {
    return {{workspace, BatchOutcome::failed, fmt::format("log check exited with return code {}", code)}};
  }
  if (!fs::exists(result_path, error)) {
    return {{workspace, BatchOutcome::failed, fmt::format("missing {}", result_name)}};
  }
  // Goes through summarize_log_check_result, which prefers the JSON sibling, so a PASS that its
  // own checks contradict still fails here.
  LogCheckVerdict verdict = summarize_log_check_result(result_path);
  return {{workspace, verdict.passed ? BatchOutcome::ok : BatchOutcome::failed, std::move(verdict.message)}};
}

// Takes the rows by value, so sorting by folder name leaves the caller's vector in collection
// order for the batch result lines.
std::string render_summary(std::vector<WorkspaceCheck> checks) {
  std::sort(checks.begin(), checks.end(), [](const WorkspaceCheck& left, const WorkspaceCheck& right) {
    return left.result.workspace.filename().string() < right.result.workspace.filename().string();
  });
  // Indexed by the BatchOutcome value, which requires ok, failed and skipped to cast to indices
  // below 3.
  std::size_t counts[3] = {0, 0, 0};
  bool earlier_failure = false;
  for (const WorkspaceCheck& check : checks) {
    ++counts[static_cast<int>(check.result.status)];
    earlier_failure = earlier_failure || check.earlier_result_failed;
  }
  const std::size_t passed = counts[static_cast<int>(BatchOutcome::ok)];
  const std::size_t failed = counts[static_cast<int>(BatchOutcome::failed)];
  // PASS needs at least one real pass. Two skipped and zero passed gives FAIL, and so does one
  // passed plus one skipped workspace whose earlier result failed.
  const bool overall_pass = passed > 0 && failed == 0 && !earlier_failure;
  std::vector<std::string> lines = {"# Log Check Batch Summary",
                                    "",
                                    std::string("overall: ") + (overall_pass ? "PASS" : "FAIL"),
                                    fmt::format("total: {}", checks.size()),
                                    fmt::format("passed: {}", passed),
                                    fmt::format("failed: {}", failed),
                                    fmt::format("skipped: {}", counts[static_cast<int>(BatchOutcome::skipped)])};
  const std::pair<BatchOutcome, const char*> sections[] = {
      {BatchOutcome::ok, "## Passed"}, {BatchOutcome::failed, "## Failed"}, {BatchOutcome::skipped, "## Skipped"}};
  // Every section is always emitted, with "- none" when it is empty, so every summary has the same
  // layout.
  for (const auto& [outcome, heading] : sections) {
    lines.emplace_back();
    lines.emplace_back(heading);
    bool any = false;
    for (const WorkspaceCheck& check : checks) {
      if (check.result.status != outcome) continue;
      lines.push_back(fmt::format("- {}: {}", check.result.workspace.filename().string(), check.result.message));
      any = true;
    }
    if (!any) lines.emplace_back("- none");
  }
  // This trailing empty entry makes the joined text end with a newline.
  lines.emplace_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

}  // namespace

LogCheckVerdict summarize_log_check_result(const fs::path& result_file) {
  // The JSON sibling sits in the result file's own folder ("out/report.md" gives
  // "out/report.json"). When the result file is itself the .json, both paths coincide and the JSON
  // route is taken.
  const fs::path json_path = result_file.parent_path() / json_name_of(result_file.filename().string());
  std::error_code error;
  // exists returns false on a filesystem error, so an unreadable sibling sends the check down the
  // text route.
  if (fs::exists(json_path, error)) return verdict_from_json(json_path);
  return verdict_from_text(result_file);
}

// Discovers the workspace folders, checks them on a worker pool and writes the summary into the
// root. It then prints the shared result lines, whose return value becomes the exit code.
int run_log_check_batch(const fs::path& root_path, const LogCheckBatchOptions& options, OutputSink& out,
                        OutputSink& err) {
  const fs::path root = absolute_path(root_path);
  const std::vector<fs::path> workspaces = batch_subdirectories(root, false);
  // An empty root exits with 1 before any summary is written.
  if (workspaces.empty()) {
    err.write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }
  std::vector<WorkspaceCheck> checks;
  checks.reserve(workspaces.size());
  run_batch<fs::path, WorkspaceCheck>(
      workspaces, static_cast<std::size_t>(std::max<long long>(options.concurrency, 1)),
      [&](const fs::path& workspace) {
        try {
          return check_workspace(workspace, options, out, err);
        } catch (const InterruptedError&) {
          throw;
        } catch (const std::exception& failure) {
          return WorkspaceCheck{
              {workspace, BatchOutcome::failed, fmt::format("unexpected log-check failure: {}", failure.what())}};
        }
      },
      [](const fs::path& workspace, const std::string& error) {
        // The second handler maps a workspace and an error text to a failed row of the same form.
        return WorkspaceCheck{{workspace, BatchOutcome::failed, fmt::format("unexpected log-check failure: {}", error)}};
      },
      [&](WorkspaceCheck check) { checks.push_back(std::move(check)); });

  const fs::path summary_path = root / options.summary_file;
  // The summary file is written before the result lines are rendered.
  write_file_atomically(summary_path, render_summary(checks));
  out.write(fmt::format("Batch log-check summary: {}\n", display_path(summary_path)));
  std::vector<BatchOptimizeResult> results;
  results.reserve(checks.size());
  // Moves the results out, so the checks must not be read after this loop. Their order here is
  // collection order, not the sorted order of the summary.
  for (WorkspaceCheck& check : checks) results.push_back(std::move(check.result));
  return render_batch_optimize_results(results, out);
}

}  // namespace opforge
