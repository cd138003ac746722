// compare-result and compare-perf: the comparing is the run-eval skill's; the
// commands check their inputs and pick local or remote comparison.
#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/eval/perf_comparison.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/eval/result_comparison.hpp"

namespace opforge {

// Both result paths must be existing regular files. With no remote configured the files are
// compared locally; otherwise the remote comparison also gets the resolved workdir, the verbose
// flag and stderr as its output sink.
int handle_compare_result(const ParsedArgs& args) {
  const fs::path reference =
      existing_input_file(args, "ref_result", "Reference result path");
  const fs::path candidate =
      existing_input_file(args, "new_result", "New result path");
  const RemoteExecution remote = resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
  // The comparison's own status is the exit code in both branches.
  if (!remote.remote) return compare_result_files(reference, candidate);
  return compare_remote_result_files(reference, candidate, *remote.remote, remote.remote_workdir,
                                     args.flag("verbose"), &standard_error());
}

int handle_compare_perf(const ParsedArgs& args) {
  const fs::path baseline =
      existing_input_file(args, "baseline", "Baseline perf path");
  const fs::path candidate =
      existing_input_file(args, "compare", "Compare perf path");
  // A missing --metric-source falls back to kMetricSourceAuto, and skip_latency_errors reads false
  // when the command does not offer it.
  return compare_perf_files(baseline, candidate, args.flag("skip_latency_errors"),
                            args.text("metric_source").value_or(kMetricSourceAuto));
}

}  // namespace opforge
