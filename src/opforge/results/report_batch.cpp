/*
 * Runs report-batch over a root directory: it first writes the batch state file, renders it to
 * Markdown and HTML, and prints each path, before any agent runs. It then generates report.md for
 * every workspace directory through run_batch with a clamped worker count, turning each result or
 * error into a ReportOutcome. Outcomes are counted and printed one line each, and the exit code
 * depends only on whether any report succeeded.
 */
#include "opforge/results/report_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/hardware_info.hpp"
#include "opforge/generation/batch_runner.hpp"
#include "opforge/results/batch_discovery.hpp"
#include "opforge/results/report.hpp"
#include "opforge/results/report_batch_html.hpp"
#include "opforge/results/report_batch_render.hpp"
#include "opforge/results/report_state.hpp"

namespace opforge {
namespace {

struct ReportOutcome {
  fs::path workspace;
  WorkspaceReport report;
};

}  // namespace

int run_report_batch(const fs::path& root_path, const ReportBatchOptions& options, OutputSink& out, OutputSink& err) {
  const fs::path root = absolute_path(root_path);
  err.write(fmt::format("[report-batch] start batch report: root={}, agent={}\n", display_path(root), options.agent_name));
  // Both renderings read this state file, so it must be written first; all three files are
  // produced even when no workspace is found.
  const fs::path state_path = write_report_batch_state(root);
  out.write(fmt::format("Report-batch state written to: {}\n", display_path(state_path)));
  const fs::path markdown_path = render_report_batch_file(state_path);
  out.write(fmt::format("Report-batch written to: {}\n", display_path(markdown_path)));
  const fs::path html_path = render_report_batch_html_file(state_path, machine_hardware_info());
  out.write(fmt::format("Report-batch HTML written to: {}\n", display_path(html_path)));

  const std::vector<fs::path> workspaces = batch_subdirectories(root, false);
  if (workspaces.empty()) {
    err.write("[report-batch] no workspace directories found for per-workspace reports.\n");
    // No workspaces is not a failure: the summary files already exist.
    return 0;
  }
  // A zero or negative worker count is raised to one, e.g. -3 gives 1 worker.
  const std::size_t workers = static_cast<std::size_t>(std::max<long long>(options.report_workers, 1));
  err.write(fmt::format("\n[report-batch] generating per-workspace report.md for {} workspace(s) using agent={}, "
                        "workers={}...\n",
                        workspaces.size(), options.agent_name, workers));
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  run_batch<fs::path, ReportOutcome>(
      workspaces, workers,
      [&](const fs::path& workspace) {
        return ReportOutcome{workspace, generate_workspace_report(workspace, options.agent_name, options.stream_output, out, err)};
      },
      [](const fs::path& workspace, const std::string& error) { return ReportOutcome{workspace, {false, error}}; },
      [&](ReportOutcome outcome) {
        // The ternary picks which counter to increment, so every outcome adds to exactly one of
        // the two.
        ++(outcome.report.succeeded ? succeeded : failed);
        out.write(fmt::format("  [{}] {}: {}\n", outcome.report.succeeded ? "OK" : "FAIL",
                              outcome.workspace.filename().string(), outcome.report.message));
      });
  err.write(fmt::format("\n[report-batch] completed: {} succeeded, {} failed, {} total\n", succeeded, failed,
                        workspaces.size()));
  // Partial failures are reported above; only a batch where nothing worked fails.
  return succeeded == 0 ? 1 : 0;
}

}  // namespace opforge
