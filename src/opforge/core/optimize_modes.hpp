#pragma once
// How an optimize session runs its rounds and what it optimizes. Texts are
// the command-line spellings the bundle scripts also accept.
#include <string_view>

namespace opforge {

enum class RoundMode { checked, supervised };

// `operator` is a keyword, hence the trailing underscore.
enum class OptimizeTarget { kernel, operator_ };

std::string_view round_mode_text(RoundMode mode);
RoundMode parse_round_mode(std::string_view text);

std::string_view optimize_target_text(OptimizeTarget target);
OptimizeTarget parse_optimize_target(std::string_view text);

}  // namespace opforge
