/*
 * Converts the two optimize enums to and from text through one EnumTexts table each, which pairs
 * every value with its spelling and names the kind of value.
 */
#include "opforge/core/optimize_modes.hpp"

#include "opforge/core/enum_text.hpp"

namespace opforge {
namespace {

constexpr EnumTexts<RoundMode, 2> kRoundModes{
    "round mode", {{{RoundMode::checked, "checked"}, {RoundMode::supervised, "supervised"}}}};

constexpr EnumTexts<OptimizeTarget, 2> kOptimizeTargets{
    "optimize target", {{{OptimizeTarget::kernel, "kernel"}, {OptimizeTarget::operator_, "operator"}}}};

}  // namespace

std::string_view round_mode_text(RoundMode mode) { return kRoundModes.text(mode); }
// Text and parse read the same table, so each value's spelling parses back to that value.
RoundMode parse_round_mode(std::string_view text) { return kRoundModes.parse(text); }

std::string_view optimize_target_text(OptimizeTarget target) { return kOptimizeTargets.text(target); }
OptimizeTarget parse_optimize_target(std::string_view text) { return kOptimizeTargets.parse(text); }

}  // namespace opforge
