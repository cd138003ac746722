/*
 * Verifies a convert agent's output by running a reusable workspace test against it, and drives
 * the agent loop around that check. run_convert_with_verification snapshots the original operator
 * and runs the agent, then calls verify_converted_output. That check rejects a changed original or
 * a missing output, resolves the test file, and either runs the test standalone on the converted
 * operator or, for a differential test, compares the converted run's archived result with a
 * baseline from the original. A baseline found by one attempt is carried to the next so it is not
 * rebuilt. A failed check reruns the agent with the failure summary appended, up to
 * kMaxConvertAgentAttempts runs.
 */
#include "opforge/generation/convert_verification.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/eval/execution.hpp"
#include "opforge/eval/reference_chain.hpp"
#include "opforge/eval/result_comparison.hpp"
#include "opforge/generation/input_resolution.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

// First line of every failure summary, whether it comes from a run_validation heading or from
// failed().
constexpr const char* kFailedLine = "Convert verification failed.";
constexpr std::size_t kExcerptLimit = 1200;

TestMode other_mode(TestMode mode) {
  return mode == TestMode::standalone ? TestMode::differential : TestMode::standalone;
}

// The conventional generated test path for the operator in a mode; resolution tries these paths
// before scanning the workspace.
fs::path default_test_file(const fs::path& operator_file, TestMode mode) {
  return default_generated_output_path(CommandKind::GEN_TEST, operator_file, mode);
}

// Errors such as a permission failure read as "not a file" instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The reusable tests of one mode directly in the workspace, sorted.
std::vector<fs::path> test_candidates(const fs::path& workspace, TestMode mode) {
  // Only the top level is scanned, and an iteration error ends the scan quietly with what was
  // found so far. A standalone name starts with test_ and is not differential_test_, so the two
  // modes never share a file.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(workspace, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".py") || !is_file(it->path())) continue;
    const bool differential = name.starts_with("differential_test_");
    const bool wanted = mode == TestMode::differential ? differential : name.starts_with("test_") && !differential;
    if (wanted) found.push_back(absolute_path(it->path()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<fs::path> single_candidate(const fs::path& operator_file, const fs::path& workspace, TestMode mode) {
  const std::vector<fs::path> found = test_candidates(workspace, mode);
  // Two or more candidates are ambiguous and raise rather than guess; none returns empty so the
  // caller can try the other mode.
  if (found.size() > 1) {
    const bool standalone = mode == TestMode::standalone;
    throw ValueError(fmt::format(
        "convert verification found multiple reusable {} test files. Expected {} or exactly one {} file in {}.",
        standalone ? "standalone" : "differential", display_path(default_test_file(operator_file, mode)),
        standalone ? "test_*.py" : "differential_test_*.py", display_path(workspace)));
  }
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string test_label(TestMode mode) {
  return mode == TestMode::standalone ? "Standalone test file" : "Differential test file";
}

std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// `text` trimmed and cut to its first 1200 characters (not bytes).
std::string excerpt_of(std::string_view raw) {
  // Counting skips UTF-8 continuation bytes (10xxxxxx), so the cut lands on a character boundary.
  // For 1201 characters, the loop stops at the lead byte of the 1201st, keeps the first 1200 and
  // trims trailing blanks before the marker; exactly 1200 characters are returned whole.
  const std::string_view text = strip_text(raw);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (characters++ == kExcerptLimit) {
      return std::string(rstrip_text(text.substr(0, i))) + "\n...[truncated]";
    }
  }
  return std::string(text);
}

std::string joined_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// archived_result is the file the test saved for a differential comparison.
struct ValidationRun {
  AgentResult result;
  std::optional<fs::path> archived_result;
  std::string summary;  // empty when the run passed
};

// One run of the test; a runner that could not run it is a failed run too.
ValidationRun run_validation(const AgentRequest& request, const fs::path& test_file, TestMode mode,
                             const fs::path& operator_file, const std::string& role) {
  // Remote and verbose settings carry over from the request, so validation uses the same execution
  // settings as the agent.
  TestRunOptions options;
  options.test_file = test_file;
  options.test_mode = mode;
  options.remote = RemoteExecution{request.remote, request.remote_workdir};
  options.verbose = request.verbose;
  const std::vector<std::string> heading = {
      kFailedLine, fmt::format("{}: {}", test_label(mode), display_path(test_file)),
      fmt::format("{}: {}", capitalized(role), display_path(operator_file))};
  // These three runner errors become a failed AgentResult with return code 1 and the message as
  // stderr, so callers treat them like a failing test; any other exception propagates.
  std::optional<std::string> runner_error;
  ValidationRun run;
  try {
    TestRun test_run = run_test(options, operator_file, standard_error());
    run.result = std::move(test_run.result);
    run.archived_result = std::move(test_run.archived_result);
  } catch (const FileNotFoundError& failure) {
    runner_error = failure.what();
  } catch (const RuntimeError& failure) {
    runner_error = failure.what();
  } catch (const ValueError& failure) {
    runner_error = failure.what();
  }
  std::vector<std::string> lines = heading;
  if (runner_error) {
    run.result = AgentResult{};
    run.result.return_code = 1;
    run.result.stderr_text = *runner_error;
    lines.push_back("Validation runner error: " + *runner_error);
  } else if (run.result.return_code != 0) {
    lines.push_back(fmt::format("Validation run failed with return code {}.", run.result.return_code));
    lines.push_back(validation_output_excerpt(run.result));
  } else {
    // A passing run returns with an empty summary.
    return run;
  }
  run.summary = joined_lines(lines);
  return run;
}

// Prefixes the failure heading and keeps the baseline, so the next attempt can reuse it even when
// this attempt failed.
ConvertVerification failed(const std::vector<std::string>& lines, std::optional<fs::path> baseline,
                           int return_code = 1) {
  std::vector<std::string> all{kFailedLine};
  all.insert(all.end(), lines.begin(), lines.end());
  return ConvertVerification{return_code, joined_lines(all), std::move(baseline)};
}

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

// An earlier run's archive of the original operator, when it is newer than
// both the test and the original: an older one may come from another test or
// another version of the operator, and would be a stale oracle.
std::optional<fs::path> fresh_stored_baseline(const fs::path& original, const fs::path& test_file) {
  // The candidates are the operator's own archive path, then TEST_RESULT.pt beside the test; the
  // first one strictly newer than both the original and the test wins. Any timestamp that cannot
  // be read rejects the candidate, which forces a fresh reference run.
  const auto original_time = modified_time(original);
  const auto test_time = modified_time(test_file);
  for (const fs::path& stored : {archived_result_path(original), test_file.parent_path() / "TEST_RESULT.pt"}) {
    if (!is_file(stored)) continue;
    const auto stored_time = modified_time(stored);
    if (stored_time && original_time && test_time && *stored_time > *original_time && *stored_time > *test_time) {
      return absolute_path(stored);
    }
  }
  return std::nullopt;
}

// A missing or unreadable file yields nullopt, and the snapshot comparison treats that like any
// other value: missing both before and after counts as unchanged.
std::optional<std::string> current_bytes(const fs::path& path) {
  try {
    return read_text_file(path);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
}

// The test's own test-mode entry, if it names a mode.
std::optional<TestMode> metadata_test_mode(const fs::path& test_file) {
  // Metadata that cannot be read or parsed gives no mode, and the caller falls back to the mode
  // the file was found under.
  try {
    const auto metadata = parse_test_metadata(test_file);
    const auto entry = metadata.find("test-mode");
    if (entry != metadata.end()) return test_mode_from_text(entry->second);
  } catch (const FileNotFoundError&) {
  } catch (const RuntimeError&) {
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

ConvertVerification verify_differential(const AgentRequest& request, const fs::path& test_file,
                                        const fs::path& converted, std::optional<fs::path> baseline) {
  const fs::path& original = request.input_path;
  const std::string label = fmt::format("{}: {}", test_label(TestMode::differential), display_path(test_file));
  // A baseline cached by an earlier attempt wins over any stored archive; the original operator is
  // run only when neither exists.
  if (!baseline) baseline = fresh_stored_baseline(original, test_file);
  if (!baseline) {
    ValidationRun reference = run_validation(request, test_file, TestMode::differential, original, "original operator");
    // A failing reference run returns its own summary and no baseline, because it produced nothing
    // to compare against.
    if (reference.result.return_code != 0) {
      return ConvertVerification{reference.result.return_code, reference.summary, std::nullopt};
    }
    if (!reference.archived_result) {
      return failed({label, "Original operator: " + display_path(original),
                     "Original operator differential run did not produce an archived result."},
                    std::nullopt);
    }
    baseline = absolute_path(*reference.archived_result);
  }
  // The converted run happens only once a baseline exists, and its failures still return that
  // baseline for the next attempt.
  ValidationRun candidate = run_validation(request, test_file, TestMode::differential, converted, "converted output");
  if (candidate.result.return_code != 0) {
    return ConvertVerification{candidate.result.return_code, candidate.summary, baseline};
  }
  if (!candidate.archived_result) {
    return failed({label, "Converted operator: " + display_path(converted),
                   "Converted-operator differential run did not produce an archived result."},
                  baseline);
  }
  const fs::path candidate_result = absolute_path(*candidate.archived_result);
  // compare_result_files prints differences to standard output; its non-zero code (1 for
  // differences, 2 for an unreadable file) becomes the verification's return code.
  const int comparison = compare_result_files(*baseline, candidate_result);
  if (comparison != 0) {
    return failed({label, "Original operator: " + display_path(original), "Converted operator: " + display_path(converted),
                   "Baseline result: " + display_path(*baseline), "Candidate result: " + display_path(candidate_result),
                   "Comparison result: compare-result failed."},
                  baseline, comparison);
  }
  return ConvertVerification{0, "", baseline};
}

}  // namespace

// Default files win over scanned candidates in either mode. With no requested mode, the order is
// the differential default, the standalone default, one differential_test_*.py, then one
// test_*.py. An ambiguous scan in the preferred mode raises before the other mode is scanned.
ConvertTestFile resolve_convert_test_file(const fs::path& operator_file, const fs::path& workspace,
                                          const std::optional<TestMode>& requested_mode) {
  // Only an explicit standalone request prefers standalone; no request, or a differential one,
  // prefers differential.
  const TestMode preferred = requested_mode == TestMode::standalone ? TestMode::standalone : TestMode::differential;
  const TestMode fallback = other_mode(preferred);
  for (const TestMode mode : {preferred, fallback}) {
    const fs::path default_file = default_test_file(operator_file, mode);
    if (is_file(default_file)) return {absolute_path(default_file), mode};
  }
  for (const TestMode mode : {preferred, fallback}) {
    if (auto found = single_candidate(operator_file, workspace, mode)) return {*found, mode};
  }
  throw ValueError(fmt::format(
      "convert verification could not find a reusable test file. Expected {}, {}, exactly one "
      "differential_test_*.py file, or exactly one test_*.py file in {}.",
      display_path(default_test_file(operator_file, preferred)),
      display_path(default_test_file(operator_file, fallback)), display_path(workspace)));
}

std::string validation_output_excerpt(const AgentResult& run) {
  std::vector<std::string> lines;
  if (const std::string out = excerpt_of(run.stdout_text); !out.empty()) {
    lines.emplace_back("Stdout:");
    lines.push_back(out);
  }
  if (const std::string err = excerpt_of(run.stderr_text); !err.empty()) {
    lines.emplace_back("Stderr:");
    lines.push_back(err);
  }
  if (lines.empty()) return "No stdout or stderr was captured.";
  return joined_lines(lines);
}

ConvertVerification verify_converted_output(const AgentRequest& request,
                                            const std::optional<fs::path>& cached_baseline,
                                            const std::optional<std::string>& original_bytes) {
  const fs::path& original = request.input_path;
  // The current original must equal the snapshot byte for byte; a file missing on only one side
  // also counts as modified.
  if (current_bytes(original) != original_bytes) {
    return failed({"Original operator was modified during conversion: " + display_path(original)}, cached_baseline);
  }
  const fs::path converted = request.output_path.value_or(fs::path());
  // An absent output path becomes an empty path and fails here.
  if (converted.empty() || !is_file(converted)) {
    return failed({"Converted operator does not exist: " + display_path(converted)}, cached_baseline);
  }
  ConvertTestFile test;
  // A resolution error becomes a failed verification rather than an exception, so the loop can
  // send the agent back with that message.
  try {
    test = resolve_convert_test_file(original, request.workdir, request.test_mode);
  } catch (const ValueError& failure) {
    return failed({failure.what()}, cached_baseline);
  }
  // The test's own test-mode metadata overrides the naming it was found under.
  const TestMode mode = metadata_test_mode(test.path).value_or(test.found_as);
  ConvertVerification verification;
  if (mode == TestMode::standalone) {
    ValidationRun run = run_validation(request, test.path, TestMode::standalone, converted, "converted output");
    if (run.result.return_code != 0) return ConvertVerification{run.result.return_code, run.summary, cached_baseline};
    // The standalone path produces no baseline, so any cached one passes through unchanged.
    verification.baseline = cached_baseline;
  } else {
    verification = verify_differential(request, test.path, converted, cached_baseline);
    if (verification.return_code != 0) return verification;
  }
  // The passing summary is built here, but the loop returns no summary on success, so it is not
  // printed there.
  verification.summary = joined_lines({"Convert verification passed.", "Test file: " + display_path(test.path),
                                       "Converted operator: " + display_path(converted)});
  return verification;
}

std::string convert_repair_prompt(const std::string& base_prompt, const std::string& verification_summary) {
  return joined_lines({base_prompt, "", "Follow-up convert verification failed.",
                       "Use this follow-up failure context to repair the converted output or its reused/generated "
                       "test, then rerun the same convert workflow expectations.",
                       "", verification_summary});
}

ConvertLoopResult run_convert_with_verification(
    const AgentRequest& request, const std::function<AgentResult(const AgentRequest&)>& run_agent) {
  // Taken before the agent starts: differential checks trust the original.
  const std::optional<std::string> original_bytes = current_bytes(request.input_path);
  std::optional<fs::path> cached_baseline;
  AgentRequest current = request;
  // attempt counts agent runs; with a limit of 2, a failed first check reprompts once, and a
  // failed second check returns its code and summary.
  for (int attempt = 1;; ++attempt) {
    AgentResult result = run_agent(current);
    // An interrupt during the agent run ends the loop before verification starts.
    throw_if_interrupted();
    if (!result.succeeded()) {
      // An unsuccessful agent run that reports code 0 still maps to status 1, so it is never
      // reported as success.
      const int status = result.return_code != 0 ? result.return_code : 1;
      return ConvertLoopResult{std::move(result), status, std::nullopt};
    }
    ConvertVerification verification = verify_converted_output(current, cached_baseline, original_bytes);
    if (verification.baseline) cached_baseline = verification.baseline;
    if (verification.return_code == 0) return ConvertLoopResult{std::move(result), 0, std::nullopt};
    if (attempt >= kMaxConvertAgentAttempts) {
      return ConvertLoopResult{std::move(result), verification.return_code, std::move(verification.summary)};
    }
    // Each repair prompt builds on the original request's prompt rather than on the previous
    // repair prompt, so failure summaries do not pile up.
    current = request.with_prompt(convert_repair_prompt(request.prompt, verification.summary));
  }
}

}  // namespace opforge
