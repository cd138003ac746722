#pragma once
// Calls into the run-eval skill, which runs harnesses and compares their
// artifacts. The skill prints reports and progress itself; these helpers route
// that text to the caller's sinks.
#include <filesystem>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kRunEvalSkill = "triton-npu-run-eval";

// skills/triton-npu-run-eval/scripts/<name>.py
fs::path run_eval_script(const std::string& name);

// Where a skill function's own text goes. `progress`, when set, is handed to
// the function as its `stream` argument. Text meant for the console reaches
// it live; any other sink receives it when the function returns.
struct SkillOutput {
  OutputSink* out = &standard_output();
  OutputSink* err = &standard_error();
  OutputSink* progress = nullptr;
};

// Runs script.function(*args, **kwargs) with the routing above.
Json call_run_eval(const std::string& script, const std::string& function, Json args,
                   Json kwargs = Json::object(), const SkillOutput& output = {});

// Bound for a call that runs harnesses: the sum of every limit the skill
// applies inside (each read from its variable, 900 s when unset or unusable)
// plus a margin, so our own bound only catches a skill that hangs.
Seconds harness_call_limit();

}  // namespace opforge
