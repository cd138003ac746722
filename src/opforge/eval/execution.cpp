/*
 * Wraps the run-eval skill's runners. Each wrapper packs its arguments into a positional JSON
 * list, plus a keyword object for the remote bench. It calls the skill function of the same name
 * through call_run_eval, then checks the reply's shape before converting it. Test and bench
 * replies are lists: the first item becomes the AgentResult, the second an optional artifact path,
 * and the third a remote workspace for remote runs. The simulator and metadata calls return a
 * single value. Shape problems surface as TypeError naming the function.
 */
#include "opforge/eval/execution.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/harness_skill.hpp"
#include "opforge/skills/run_payload.hpp"

namespace opforge {
namespace {

// An absent value goes out as JSON null, so the skill receives None rather than an empty string.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_path(const std::optional<fs::path>& value) {
  return value ? Json(display_path(*value)) : Json(nullptr);
}

// A runner replies [payload, artifact or None] or [payload, artifact or None,
// remote workspace].
const Json& reply_item(const Json& reply, std::size_t index, const std::string& function) {
  // The size check guards the index. A two-item reply to a remote call, which reads index 2, fails
  // here with "a list with 3 items" instead of reading past the end.
  if (!reply.is_array() || reply.size() <= index) {
    throw TypeError(fmt::format("{} of the run-eval skill returned {} instead of a list with {} items",
                                function, dumps(reply), index + 1));
  }
  return reply[index];
}

std::optional<fs::path> artifact(const Json& value, const std::string& function) {
  // Null means the run left no artifact; any other non-text value is a malformed reply.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw TypeError(fmt::format("{} of the run-eval skill returned a non-text artifact path: {}",
                                function, dumps(value)));
  }
  return fs::path(value.get<std::string>());
}

std::optional<std::string> workspace(const Json& value) {
  // An empty or non-text workspace counts as none, so a remote run that reports "" leaves
  // remote_workspace unset.
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return value.get<std::string>();
}

SkillOutput with_progress(OutputSink* progress) {
  SkillOutput output;
  // Only progress is set; out and err keep their console defaults. call_run_eval therefore still
  // treats the call as console-bound when progress is null or standard error.
  output.progress = progress;
  return output;
}

}  // namespace

TestRun run_local_test(const fs::path& test_file, const fs::path& operator_file,
                       TestMode test_mode, bool verbose) {
  const std::string function = "run_local_test";
  const Json reply = call_run_eval(
      "test_runner", function,
      Json::array({display_path(test_file), display_path(operator_file), test_mode_text(test_mode),
                   verbose}));
  TestRun run;
  // Items are checked and converted in order, so a malformed payload is reported before a bad
  // artifact item.
  run.result = run_payload_to_result(reply_item(reply, 0, function));
  run.archived_result = artifact(reply_item(reply, 1, function), function);
  return run;
}

TestRun run_remote_test(const fs::path& test_file, const fs::path& operator_file,
                        TestMode test_mode, const std::string& remote,
                        const std::optional<std::string>& remote_workdir, bool keep_remote_workdir,
                        bool verbose, OutputSink* progress) {
  const std::string function = "run_remote_test";
  // The empty keyword object is needed only to reach the SkillOutput argument. call_run_eval adds
  // the stream keyword itself when progress is set.
  const Json reply = call_run_eval(
      "test_runner", function,
      Json::array({display_path(test_file), display_path(operator_file), test_mode_text(test_mode), remote,
                   optional_text(remote_workdir), keep_remote_workdir, verbose}),
      Json::object(), with_progress(progress));
  TestRun run;
  run.result = run_payload_to_result(reply_item(reply, 0, function));
  run.archived_result = artifact(reply_item(reply, 1, function), function);
  run.remote_workspace = workspace(reply_item(reply, 2, function));
  return run;
}

BenchRun run_local_bench(const fs::path& bench_file, const fs::path& operator_file,
                         const std::string& bench_mode, const std::optional<std::string>& npu_devices,
                         bool verbose, const std::optional<fs::path>& output) {
  const std::string function = "run_local_bench";
  const Json reply = call_run_eval(
      "bench_runner", function,
      Json::array({display_path(bench_file), display_path(operator_file), bench_mode,
                   optional_text(npu_devices), verbose, optional_path(output)}));
  BenchRun run;
  run.result = run_payload_to_result(reply_item(reply, 0, function));
  run.perf_file = artifact(reply_item(reply, 1, function), function);
  return run;
}

BenchRun run_remote_bench(const fs::path& bench_file, const fs::path& operator_file,
                          const std::string& bench_mode, const std::string& remote,
                          const std::optional<std::string>& remote_workdir,
                          const std::optional<std::string>& npu_devices, bool keep_remote_workdir,
                          bool verbose, OutputSink* progress, const std::optional<fs::path>& output) {
  const std::string function = "run_remote_bench";
  Json kwargs = Json::object();
  // Here the output path travels as a keyword. In run_local_bench it is the sixth positional item,
  // so the two calls are not interchangeable.
  kwargs["output"] = optional_path(output);
  const Json reply = call_run_eval(
      "bench_runner", function,
      Json::array({display_path(bench_file), display_path(operator_file), bench_mode, remote,
                   optional_text(remote_workdir), optional_text(npu_devices), keep_remote_workdir,
                   verbose}),
      std::move(kwargs), with_progress(progress));
  BenchRun run;
  run.result = run_payload_to_result(reply_item(reply, 0, function));
  run.perf_file = artifact(reply_item(reply, 1, function), function);
  run.remote_workspace = workspace(reply_item(reply, 2, function));
  return run;
}

AgentResult run_local_simulator(const fs::path& bench_file, const fs::path& operator_file,
                                const std::optional<std::string>& case_id,
                                const std::optional<std::string>& kernel_name) {
  // The simulator's reply is the payload itself, not a list. With the default SkillOutput the call
  // is console-bound, so its text appears live.
  return run_payload_to_result(call_run_eval(
      "simulator_runner", "run_local_simulator",
      Json::array({display_path(bench_file), display_path(operator_file), optional_text(case_id),
                   optional_text(kernel_name)})));
}

std::map<std::string, std::string> parse_test_metadata(const fs::path& test_file) {
  const Json reply =
      call_run_eval("test_runner", "parse_test_metadata", Json::array({display_path(test_file)}));
  if (!reply.is_object()) {
    throw TypeError(fmt::format("parse_test_metadata of the run-eval skill returned {}", dumps(reply)));
  }
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : reply.items()) {
    // Non-text values keep their JSON text, so a number 3 becomes "3" and a list keeps its
    // brackets.
    metadata[key] = value.is_string() ? value.get<std::string>() : dumps(value);
  }
  return metadata;
}

TestMode resolve_test_mode_from_metadata(const fs::path& test_file) {
  const auto metadata = parse_test_metadata(test_file);
  const auto found = metadata.find("test-mode");
  // A present entry that test_mode_from_text rejects is reported the same way as a missing one.
  const std::optional<TestMode> mode =
      found == metadata.end() ? std::nullopt : test_mode_from_text(found->second);
  if (!mode) {
    throw ValueError(fmt::format("Test metadata is missing required 'test-mode' entry: {}",
                                 display_path(test_file)));
  }
  return *mode;
}

std::string resolve_bench_mode_default() {
  const Json reply = call_run_eval("bench_runner", "resolve_bench_mode_default", Json::array());
  if (!reply.is_string()) {
    throw TypeError(fmt::format("resolve_bench_mode_default of the run-eval skill returned {}",
                                dumps(reply)));
  }
  return reply.get<std::string>();
}

fs::path archived_result_path(const fs::path& operator_file) {
  // stem drops only the last extension, so ops/add.py gives ops/add_result.pt.
  return operator_file.parent_path() / (operator_file.stem().string() + "_result.pt");
}

}  // namespace opforge
