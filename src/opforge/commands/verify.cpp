// verify and verify-batch: options in, the verification or the batch run,
// fixed report lines out.
#include <fmt/format.h>

#include "opforge/commands/handlers.hpp"
#include "opforge/commands/input_paths.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/results/verify.hpp"

namespace opforge {
namespace {

// Shared by verify and verify-batch. The phase defaults to all, the test and bench modes stay
// absent unless given, and both remote settings come from one resolution.
VerifyOptions verify_options_from(const ParsedArgs& args) {
  VerifyOptions options;
  options.phase = args.text("phase").value_or("all");
  options.test_mode = args.text("test_mode");
  options.bench_mode = args.text("bench_mode");
  const RemoteExecution remote = resolve_remote_execution(args.text("remote"), args.text("remote_workdir"));
  options.remote = remote.remote;
  options.remote_workdir = remote.remote_workdir;
  options.keep_remote_workdir = args.flag("keep_remote_workdir");
  options.verbose = args.flag("verbose");
  const long long repeats = args.integer("repeats").value_or(1);
  // Repeats defaults to 1; the 1 to 1000 range check makes the narrowing cast to int lossless.
  if (repeats < 1 || repeats > 1000) usage_error("--repeats must be between 1 and 1000");
  options.repeats = static_cast<int>(repeats);
  return options;
}

// Prints only the error's message and gives exit status 1.
int fail_with(const Error& error) {
  standard_error().write(fmt::format("{}\n", error.what()));
  return 1;
}

// Prints the verification directory and the state file, then a speedup line only when both the
// interval and the geomean are present, then the return code, which is also the exit status.
int verify_workspace(const fs::path& workspace, const VerifyOptions& options) {
  const VerifyResult result = run_verify(prepare_verify_target(workspace), options);
  std::string text = fmt::format("Verification directory: {}\nState file: {}\n", display_path(result.verify_dir),
                                 display_path(result.state_path));
  if (result.interval && result.geomean_speedup) {
    // For example, a geomean of 1.234 with an interval of 1.1 to 1.35 over 20 pairs prints
    // "Geomean speedup 1.23x (95% CI 1.10-1.35, 20 pairs)".
    text += fmt::format("Geomean speedup {:.2f}x (95% CI {:.2f}-{:.2f}, {} pairs)\n", *result.geomean_speedup,
                        result.interval->low, result.interval->high, result.pairs);
  }
  text += fmt::format("Return code: {}\n", result.return_code);
  standard_output().write(text);
  return result.return_code;
}

}  // namespace

// Directory and option checks run before the try and are outside its handlers. Only a
// FileNotFoundError, RuntimeError or ValueError from the verification becomes a printed message
// and exit 1.
int handle_verify(const ParsedArgs& args) {
  const fs::path workspace = existing_input_directory(args);
  const VerifyOptions options = verify_options_from(args);
  try {
    return verify_workspace(workspace, options);
  } catch (const FileNotFoundError& error) {
    return fail_with(error);
  } catch (const RuntimeError& error) {
    return fail_with(error);
  } catch (const ValueError& error) {
    return fail_with(error);
  }
}

// Unlike verify, errors are not turned into a message here; force_verify, stdout and the shared
// options go straight to the batch runner.
int handle_verify_batch(const ParsedArgs& args) {
  const fs::path root = existing_input_directory(args);
  const VerifyOptions options = verify_options_from(args);
  return run_verify_batch(root, args.flag("force_verify"), standard_output(), options);
}

}  // namespace opforge
