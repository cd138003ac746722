#include "opforge/eval/harness_skill.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include "opforge/core/environment.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

struct LimitVariable {
  const char* name;
  double default_seconds;
  // A remote run makes a handful of ssh and scp calls besides the harness run.
  double uses_per_call;
};

constexpr std::array<LimitVariable, 6> kLimitVariables{{
    {"OPFORGE_TEST_TIMEOUT_SECONDS", 900, 1},
    {"OPFORGE_BENCH_TIMEOUT_SECONDS", 900, 1},
    {"OPFORGE_PROFILE_TIMEOUT_SECONDS", 900, 1},
    {"OPFORGE_EVAL_TIMEOUT_SECONDS", 900, 1},
    {"OPFORGE_SSH_TIMEOUT_SECONDS", 120, 8},
    {"OPFORGE_SCP_TIMEOUT_SECONDS", 300, 8},
}};

constexpr double kMarginSeconds = 600;

double limit_value(const LimitVariable& variable) {
  const auto text = get_nonempty_env(variable.name);
  if (!text) return variable.default_seconds;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // The skill rejects an unusable value itself, before anything runs.
  if (end == text->c_str() || !std::isfinite(value) || value <= 0) return variable.default_seconds;
  return value;
}

}  // namespace

fs::path run_eval_script(const std::string& name) { return skill_script_path(kRunEvalSkill, name); }

Seconds harness_call_limit() {
  double total = kMarginSeconds;
  for (const auto& variable : kLimitVariables) total += limit_value(variable) * variable.uses_per_call;
  return Seconds(total);
}

Json call_run_eval(const std::string& script, const std::string& function, Json args, Json kwargs,
                   const SkillOutput& output) {
  SkillCall call;
  call.script = run_eval_script(script);
  call.function = function;
  call.args = std::move(args);
  call.kwargs = std::move(kwargs);
  if (output.progress != nullptr) call.kwargs["stream"] = Json{{"$stream", "stderr"}};
  // The skill host shares our console descriptors, so console-bound text
  // needs no capture and appears as the skill writes it.
  const bool console = output.out == &standard_output() && output.err == &standard_error() &&
                       (output.progress == nullptr || output.progress == &standard_error());
  call.capture_output = !console;
  SkillReply reply = call_skill(call, harness_call_limit());
  if (!console) {
    // Progress shares the stderr capture with whatever else the skill wrote there.
    OutputSink& err = output.progress != nullptr ? *output.progress : *output.err;
    if (!reply.stdout_text.empty()) output.out->write(reply.stdout_text);
    if (!reply.stderr_text.empty()) err.write(reply.stderr_text);
    output.out->flush();
    err.flush();
  }
  return std::move(reply.value);
}

}  // namespace opforge
