#include "opforge/core/command_kind.hpp"

namespace opforge {
namespace {

constexpr std::array<std::string_view, kCommandKindCount> kValues = {
    "gen-eval",      "gen-eval-batch", "convert",          "convert-batch",
    "gen-test",      "run-test",       "gen-bench",        "run-bench",
    "run-simulator", "compare-result", "compare-perf",     "verify",
    "verify-batch",  "status",         "log-check",        "log-check-batch",
    "trace-analyze", "run-eval-mcp-server", "optimize",    "optimize-batch",
    "upload-optimize", "report",       "report-batch",     "clean",
    "diff-skills-update",
};

}  // namespace

const std::array<CommandKind, kCommandKindCount>& all_command_kinds() {
  static const auto kinds = [] {
    std::array<CommandKind, kCommandKindCount> result{};
    for (std::size_t i = 0; i < kCommandKindCount; ++i) result[i] = static_cast<CommandKind>(i);
    return result;
  }();
  return kinds;
}

std::string_view command_value(CommandKind kind) { return kValues.at(static_cast<std::size_t>(kind)); }

std::optional<CommandKind> command_kind_from_value(std::string_view value) {
  for (std::size_t i = 0; i < kCommandKindCount; ++i) {
    if (kValues[i] == value) return static_cast<CommandKind>(i);
  }
  return std::nullopt;
}

std::string_view command_primary_skill(CommandKind kind) {
  switch (kind) {
    case CommandKind::GEN_EVAL: return "triton-npu-gen-eval-suite";
    case CommandKind::CONVERT: return "triton-npu-convert-pytorch-operator";
    case CommandKind::GEN_TEST: return "triton-npu-gen-test";
    case CommandKind::GEN_BENCH: return "triton-npu-gen-bench";
    case CommandKind::OPTIMIZE: return "triton-npu-optimize";
    default: return "";
  }
}

}  // namespace opforge
