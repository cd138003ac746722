/*
 * Forwards result comparisons to the run-eval skill's compare_result script, locally or on a
 * remote host, and requires each call to come back as an integer exit code.
 */
#include "opforge/eval/result_comparison.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/eval/harness_skill.hpp"

namespace opforge {
namespace {

// The skill's reply must be a JSON integer; anything else, such as a float or null, is a TypeError
// naming the function and the raw reply, so callers can rely on getting an exit code.
int exit_code_of(const Json& reply, const std::string& function) {
  if (!reply.is_number_integer()) {
    throw TypeError(fmt::format("{} of the run-eval skill returned {} instead of an exit code",
                                function, dumps(reply)));
  }
  return reply.get<int>();
}

}  // namespace

int compare_result_files(const fs::path& reference_result, const fs::path& new_result,
                         OutputSink& out, OutputSink& err) {
  // Local comparisons send the script's output to the caller's two sinks, which is where
  // differences and unreadable-file reasons appear.
  SkillOutput output;
  output.out = &out;
  output.err = &err;
  return exit_code_of(call_run_eval("compare_result", "compare_result_files",
                                    Json::array({display_path(reference_result),
                                                 display_path(new_result)}),
                                    Json::object(), output),
                      "compare_result_files");
}

int compare_remote_result_files(const fs::path& reference_result, const fs::path& new_result,
                                const std::string& remote,
                                const std::optional<std::string>& remote_workdir, bool verbose,
                                OutputSink* progress) {
  // Remote comparisons forward only progress, which may be null. The positional order (reference,
  // new, remote, workdir, verbose) must match the skill function, and an absent workdir goes as
  // JSON null.
  SkillOutput output;
  output.progress = progress;
  return exit_code_of(
      call_run_eval("compare_result", "compare_remote_result_files",
                    Json::array({display_path(reference_result), display_path(new_result), remote,
                                 remote_workdir ? Json(*remote_workdir) : Json(nullptr), verbose}),
                    Json::object(), output),
      "compare_remote_result_files");
}

}  // namespace opforge
