/*
 * Runs one agent per operator workspace found below a root, several at once, and prints an OK/FAIL
 * report sorted by folder name with a summary line. run_convert_batch and run_gen_eval_batch each
 * fill a BatchFlow with the command's word, operator lookup, request builder, output check and
 * success text, then hand it to run_workspace_batch. That function turns discovery failures into
 * failed results and sets up an NPU affinity pool when MCP is off and slots are configured. It
 * also opens one managed MCP scope for the whole batch when the staged skills name servers, then
 * runs run_item for each workspace through run_batch. run_item holds the workspace lock for the
 * whole run, leases a device slot around the agent call only, and judges the outcome first by exit
 * status and then by the missing-output check.
 */
#include "opforge/generation/workspace_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "opforge/agents/staging/workspace_lock.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/prefixed_sink.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/eval/batch_concurrency.hpp"
#include "opforge/eval/npu_device_pool.hpp"
#include "opforge/eval/npu_devices.hpp"
#include "opforge/generation/batch_runner.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "opforge/generation/operator_discovery.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/skills/skill_staging.hpp"

namespace opforge {
namespace {

// A runnable workspace paired with the operator file that discovery resolved inside it.
struct BatchItem {
  fs::path workspace;
  fs::path operator_file;
};

// What differs between the batch commands.
struct BatchFlow {
  CommandKind command_kind;
  std::string word;  // "convert", "gen-eval": opens the failure messages
  // Given to discover_batch_workspaces to pick the operator file of each workspace under the root.
  std::function<fs::path(const fs::path& workspace)> resolve_operator_file;
  // Called at the start of run_item, before the workspace lock is taken, so a builder that throws
  // never holds the lock.
  std::function<AgentRequest(const BatchItem& item)> build_request;
  // Why a succeeded agent still failed the workspace: an output it should
  // have written is missing.
  std::function<std::optional<std::string>(const AgentRequest& request)> missing_output;
  // The text shown after OK, used only when the agent succeeded and missing_output found nothing
  // absent.
  std::function<std::string(const BatchItem& item)> success_message;
};

// Any filesystem error, such as a missing path or no permission, reads as "not a file" instead of
// throwing.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The last non-blank line of the agent's stderr, else of its stdout.
std::string failure_message(const AgentResult& result, const std::string& word) {
  // Stderr is scanned first; stdout is used only when every line of stderr is blank.
  for (const std::string* text : {&result.stderr_text, &result.stdout_text}) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      // Lines are peeled from the end: the piece after the last newline is tried and, if blank,
      // dropped with that newline. For stderr "error: x\n\n" two empty pieces are dropped and
      // "error: x" is returned.
      const std::size_t cut = rest.find_last_of('\n', rest.size() - 1);
      const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
      if (const std::string_view trimmed = strip_text(line); !trimmed.empty()) return std::string(trimmed);
      if (cut == std::string_view::npos) break;
      rest = rest.substr(0, cut);
    }
  }
  // Used only when both streams are empty or blank, for example "convert exited with return code
  // 2".
  return fmt::format("{} exited with return code {}", word, result.return_code);
}

BatchWorkspaceResult run_item(const BatchItem& item, const BatchFlow& flow, const AgentRequestRunner& run_request,
                              BatchNpuAffinityPool* pool, OutputSink& out,
                              const std::shared_ptr<std::mutex>& output_lock, bool stream_output) {
  AgentRequest request = flow.build_request(item);
  // Held until the run's guards have undone everything in the workspace.
  const WorkspaceLock workspace_lock(item.workspace);
  std::optional<PrefixedSink> prefixed;
  // With streaming, the item's output goes to the shared sink behind a prefix made from the
  // workspace folder name, and every worker's prefixed sink is given the same mutex.
  if (stream_output) prefixed.emplace(out, batch_line_prefix(item.workspace.filename().string()), output_lock);
  // Without streaming the agent writes straight to the process's standard output and error, not to
  // `out`.
  OutputSink& item_out = prefixed ? static_cast<OutputSink&>(*prefixed) : standard_output();
  OutputSink& item_err = prefixed ? static_cast<OutputSink&>(*prefixed) : standard_error();
  AgentResult result;
  if (pool) {
    // The slot is held for the agent run only.
    const BatchNpuAffinityPool::Lease lease = pool->acquire();
    // The device's affinity variables are laid over any the request already carries; on a name
    // clash the device value wins.
    EnvironmentMap env = request.extra_env.value_or(EnvironmentMap{});
    for (auto& [name, value] : affinity_env_for_device(lease.device())) env[name] = value;
    request.extra_env = std::move(env);
    result = run_request(request, item_out, item_err);
  } else {
    result = run_request(request, item_out, item_err);
  }
  // A failed agent is reported with its own last output line; a successful one can still fail when
  // missing_output names an absent file; only then is success_message used.
  if (!result.succeeded()) return {item.workspace, false, failure_message(result, flow.word)};
  if (auto missing = flow.missing_output(request)) return {item.workspace, false, std::move(*missing)};
  return {item.workspace, true, flow.success_message(item)};
}

// Results arrive in completion order; the stable sort by folder name makes the report independent
// of scheduling. Each line reads like "[FAIL] op_a: message", then "Summary: 3 succeeded, 1
// failed".
void write_report(std::vector<BatchWorkspaceResult> results, OutputSink& out) {
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return a.workspace.filename().string() < b.workspace.filename().string();
  });
  std::size_t succeeded = 0;
  std::string report;
  for (const auto& result : results) {
    if (result.succeeded) ++succeeded;
    report += fmt::format("[{}] {}: {}\n", result.succeeded ? "OK" : "FAIL", result.workspace.filename().string(),
                          result.message);
  }
  report += fmt::format("Summary: {} succeeded, {} failed\n", succeeded, results.size() - succeeded);
  out.write(report);
  out.flush();
}

int run_workspace_batch(const fs::path& root, const GenerationOptions& options, long long max_concurrency,
                        const BatchFlow& flow, OutputSink& out, const AgentRequestRunner& run_request) {
  const BatchWorkspaces discovered =
      discover_batch_workspaces(root, flow.resolve_operator_file, kNoCandidateOperatorFile);
  std::vector<BatchWorkspaceResult> results;
  // Workspaces that discovery could not use count as failures in the report and the exit status,
  // though no agent runs for them.
  for (const auto& [workspace, message] : discovered.failures) results.push_back({workspace, false, message});
  // Exits early only when discovery found nothing at all; a root holding only failed workspaces
  // still gets the full report.
  if (discovered.runnable.empty() && results.empty()) {
    standard_error().write(fmt::format("No operator workspaces found under {}\n", display_path(root)));
    return 1;
  }

  // With --enable-mcp the run-eval server leases devices itself.
  std::optional<BatchNpuAffinityPool> pool;
  // Without MCP the batch pins agents itself: capacity is checked before any workspace starts, and
  // a pool exists only when slots are configured; otherwise agents run unpinned.
  if (!options.enable_mcp) {
    const std::optional<std::vector<std::string>> devices = configured_batch_npu_devices();
    validate_batch_affinity_capacity(devices, max_concurrency);
    if (const auto slots = configured_batch_npu_slots()) pool.emplace(*slots);
  }

  StageOptions stage;
  stage.enable_mcp = options.enable_mcp;
  // Skills are resolved once for the command kind, here only to learn which managed MCP servers
  // the batch needs.
  const StagedSkills staged = resolve_staged_skills(flow.command_kind, stage);
  const auto servers = managed_mcp_server_names_for_request(staged.names, options.enable_mcp);
  // One server for the whole batch, shared by every worker.
  std::optional<ManagedMcpScope> mcp_scope;
  if (servers && !servers->empty()) mcp_scope.emplace();

  std::vector<BatchItem> items;
  for (const auto& [workspace, operator_file] : discovered.runnable) items.push_back({workspace, operator_file});
  const auto output_lock = std::make_shared<std::mutex>();
  // The pool is a local of this function, so the pointer every worker shares stays valid until
  // run_batch returns.
  BatchNpuAffinityPool* pool_pointer = pool ? &*pool : nullptr;
  // Each item's outcome is appended to results by the third callback; the second turns an item's
  // error text into a failed result labelled with the command word.
  run_batch<BatchItem, BatchWorkspaceResult>(
      items, static_cast<std::size_t>(max_concurrency),
      [&](const BatchItem& item) {
        return run_item(item, flow, run_request, pool_pointer, out, output_lock, options.stream_output);
      },
      [&](const BatchItem& item, const std::string& error) {
        return BatchWorkspaceResult{item.workspace, false, fmt::format("unexpected {} failure: {}", flow.word, error)};
      },
      [&](BatchWorkspaceResult result) { results.push_back(std::move(result)); });
  // The shared scope is left only after run_batch has returned, before the report is written.
  if (mcp_scope) mcp_scope->leave();

  write_report(results, out);
  const bool all_succeeded =
      std::all_of(results.begin(), results.end(), [](const auto& result) { return result.succeeded; });
  // all_of is true for an empty list, so the emptiness test is what makes a batch without results
  // exit 1.
  return !results.empty() && all_succeeded ? 0 : 1;
}

// Returns a reason only when the path is not a regular file; a directory at that path also counts
// as missing.
std::optional<std::string> missing_file(const fs::path& path, const std::string& what) {
  if (is_file(path)) return std::nullopt;
  return fmt::format("{} does not exist: {}", what, display_path(path));
}

}  // namespace

// The lambdas capture operator_filter and options by reference; they are used only inside
// run_workspace_batch, which returns before either goes away.
int run_convert_batch(const fs::path& root, const ConvertOptions& options, long long max_concurrency,
                      const std::optional<std::string>& operator_filter, OutputSink& out,
                      const AgentRequestRunner& run_request) {
  const BatchFlow flow{
      .command_kind = CommandKind::CONVERT,
      .word = "convert",
      .resolve_operator_file =
          [&](const fs::path& workspace) { return resolve_batch_convert_operator_file(workspace, operator_filter); },
      .build_request =
          [&](const BatchItem& item) { return build_convert_request(item.operator_file, item.workspace, options); },
      .missing_output =
          [](const AgentRequest& request) {
            // A request without output_path is checked against an empty path, which is_file
            // reports as not a file.
            return missing_file(request.output_path.value_or(fs::path()), "Converted operator");
          },
      .success_message =
          [](const BatchItem& item) { return fmt::format("converted {}", item.operator_file.filename().string()); }};
  return run_workspace_batch(root, options, max_concurrency, flow, out, run_request);
}

// Same shape as convert, except that a successful agent must have written both a test file and a
// bench file.
int run_gen_eval_batch(const fs::path& root, const GenerationOptions& options, long long max_concurrency,
                       const std::optional<std::string>& operator_filter, OutputSink& out,
                       const AgentRequestRunner& run_request) {
  const BatchFlow flow{
      .command_kind = CommandKind::GEN_EVAL,
      .word = "gen-eval",
      .resolve_operator_file =
          [&](const fs::path& workspace) { return resolve_batch_gen_eval_operator_file(workspace, operator_filter); },
      .build_request =
          [&](const BatchItem& item) {
            return build_generation_request(CommandKind::GEN_EVAL, item.operator_file, item.workspace, options);
          },
      .missing_output =
          [](const AgentRequest& request) {
            // Both expected paths are derived from the request's input path as gen-test and
            // gen-bench would name them; only the test path depends on the test mode. The test
            // file is checked first, so when both are absent only it is reported.
            const fs::path test = default_generated_output_path(CommandKind::GEN_TEST, request.input_path, request.test_mode);
            if (auto missing = missing_file(test, "Generated test file")) return missing;
            const fs::path bench = default_generated_output_path(CommandKind::GEN_BENCH, request.input_path, std::nullopt);
            return missing_file(bench, "Generated bench file");
          },
      .success_message =
          [](const BatchItem& item) {
            return fmt::format("generated eval artifacts for {}", item.operator_file.filename().string());
          }};
  return run_workspace_batch(root, options, max_concurrency, flow, out, run_request);
}

}  // namespace opforge
