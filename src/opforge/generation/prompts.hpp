#pragma once
// The task prompt handed to an agent: the command's opening line, its primary
// skill, the paths and modes involved, remote-execution instructions and the
// working rules the program insists on.
#include <functional>
#include <optional>
#include <string>

#include "opforge/core/agent_records.hpp"

namespace opforge {

// Builds the closing text of an optimize prompt (the optimize prompt module)
// from the request and its optimize settings.
using OptimizeRoundPromptBuilder = std::function<std::string(const AgentRequest&)>;

// Defined for gen-eval, convert, gen-test, gen-bench, optimize and report;
// any other command, or optimize without a round-prompt builder or optimize
// settings, is a programming error (std::logic_error). The request's own
// prompt is not read.
std::string build_prompt(const AgentRequest& request,
                         const OptimizeRoundPromptBuilder& optimize_round_prompt = {});

// Adds the user's --prompt text after an empty line; a blank text adds nothing.
std::string append_additional_user_instructions(const std::string& prompt,
                                                const std::optional<std::string>& user_prompt);

}  // namespace opforge
