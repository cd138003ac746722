/*
 * Tests two functions. resolve_staged_skills picks, for each command, the skill names to stage and
 * a map from a staged name to a variant name; either may be absent. evaluate_stage_directives
 * folds an ordered list of "+name", "-name" and "*" directives into a name list, or into nullopt.
 * The options change the result only in the ways shown here: the knowledge version for optimize
 * commands, MCP for the eval skill, and the target and CANN flag for extra optimize names.
 */
#include <gtest/gtest.h>

#include "opforge/core/errors.hpp"
#include "opforge/skills/skill_staging.hpp"

namespace opforge {
namespace {

using Names = std::vector<std::string>;
using Sources = std::map<std::string, std::string>;

// With the operator target and the CANN extension flag, two names follow the fourteen base names,
// for 16 in all. The "v3" version and MCP add source mappings rather than names.
TEST(ResolveStagedSkillsTest, OptimizeWithEveryOptionAppendsExtrasAndMapsVariants) {
  const StagedSkills staged = resolve_staged_skills(
      CommandKind::OPTIMIZE, {.optimize_knowledge_version = "v3",
                              .optimize_target = OptimizeTarget::operator_,
                              .enable_cann_ext_api = true,
                              .enable_mcp = true});
  ASSERT_TRUE(staged.names);
  ASSERT_EQ(staged.names->size(), 16U);
  EXPECT_EQ(staged.names->front(), "triton-npu-optimize");
  EXPECT_EQ((*staged.names)[13], "triton-npu-repair-guide");
  EXPECT_EQ((*staged.names)[14], "torch-npu-optimize-knowledge");
  EXPECT_EQ((*staged.names)[15], "triton-npu-cann-ext-api-patterns");
  // Each map entry goes from a staged name to the variant name used for it; only staged skills
  // that have a selected variant appear.
  EXPECT_EQ(staged.sources, (Sources{{"triton-npu-optimize-knowledge", "triton-npu-optimize-knowledge-v3"},
                                     {"triton-npu-run-eval", "triton-npu-run-eval-mcp"}}));
}

TEST(ResolveStagedSkillsTest, NamesAndSourcesPerCommand) {
  struct Case {
    CommandKind kind;
    StageOptions options;
    std::optional<Names> names;
    std::optional<Sources> sources;
  };
  // Expected lists shared by commands whose names do not depend on the options.
  const Names gen_eval = {"triton-npu-gen-eval-suite", "triton-npu-gen-test", "triton-npu-gen-bench",
                          "triton-npu-run-eval", "triton-npu-repair-guide"};
  const Names log_check = {"triton-npu-optimize-knowledge", "triton-npu-optimize-submit-baseline",
                           "triton-npu-optimize-submit-round"};
  const std::vector<Case> cases = {
      {CommandKind::GEN_TEST, {}, Names{"triton-npu-gen-test", "triton-npu-run-eval", "triton-npu-repair-guide"},
       std::nullopt},
      {CommandKind::GEN_BENCH, {.enable_mcp = true},
       Names{"triton-npu-gen-bench", "triton-npu-run-eval", "triton-npu-repair-guide"},
       Sources{{"triton-npu-run-eval", "triton-npu-run-eval-mcp"}}},
      {CommandKind::GEN_EVAL_BATCH, {}, gen_eval, std::nullopt},
      {CommandKind::CONVERT_BATCH, {},
       Names{"triton-npu-convert-pytorch-operator", "triton-npu-gen-test", "triton-npu-run-eval",
             "triton-npu-repair-guide"},
       std::nullopt},
      {CommandKind::LOG_CHECK_BATCH, {}, log_check, std::nullopt},
      // The knowledge version only applies to optimize.
      {CommandKind::LOG_CHECK, {.optimize_knowledge_version = "v2"}, log_check, std::nullopt},
      // The eval skill is not staged, so MCP maps nothing.
      {CommandKind::REPORT, {.enable_mcp = true}, Names{"triton-npu-report"}, std::nullopt},
      {CommandKind::STATUS, {.enable_mcp = true}, std::nullopt, std::nullopt},
      {CommandKind::REPORT_BATCH, {}, std::nullopt, std::nullopt},
  };
  for (const Case& item : cases) {
    // Labels each failure with the command's text value, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(std::string(command_value(item.kind)));
    const StagedSkills staged = resolve_staged_skills(item.kind, item.options);
    EXPECT_EQ(staged.names, item.names);
    EXPECT_EQ(staged.sources, item.sources);
  }
}

TEST(ResolveStagedSkillsTest, OptimizeKnowledgeVersions) {
  // "v2" maps the knowledge skill to its versioned variant, as "v3" did for OPTIMIZE above, and
  // this holds for the batch command too.
  EXPECT_EQ(resolve_staged_skills(CommandKind::OPTIMIZE_BATCH, {.optimize_knowledge_version = "v2"}).sources,
            (Sources{{"triton-npu-optimize-knowledge", "triton-npu-optimize-knowledge-v2"}}));
  // For "v1" and for no version at all, no source map is produced, and the names are the plain
  // list of 14.
  for (const std::optional<std::string> version : {std::optional<std::string>("v1"), std::optional<std::string>()}) {
    const StagedSkills staged = resolve_staged_skills(CommandKind::OPTIMIZE, {.optimize_knowledge_version = version});
    EXPECT_FALSE(staged.sources);
    ASSERT_TRUE(staged.names);
    EXPECT_EQ(staged.names->size(), 14U);  // kernel target, no CANN extension
  }
}

TEST(EvaluateStageDirectivesTest, FullCopyEmptySelectionAndMalformedDirectives) {
  // Here a "*" between two additions yields nullopt, which the test name calls a full copy.
  EXPECT_EQ(evaluate_stage_directives({"+a", "*", "+b"}), std::nullopt);
  // Directives apply in order and a repeated add does not duplicate a name, so "+a" twice followed
  // by "-a" removes a completely and leaves only b.
  EXPECT_EQ(evaluate_stage_directives({"+a", "+b", "+a", "-a"}), Names{"b"});
  // An empty list is a valid result and differs from nullopt.
  EXPECT_EQ(evaluate_stage_directives({"+a", "+a", "-a"}), Names{});
  // Removing a name that was never added is not an error.
  EXPECT_EQ(evaluate_stage_directives({"-missing", "+c"}), Names{"c"});
  // A directive needs a "+" or "-" prefix and a non-empty name after it. A bare sign, empty text,
  // a bare word or any other prefix throws ValueError, and the message quotes the directive.
  for (const std::string bad : {"+", "-", "", "a", "xname", "=b"}) {
    try {
      (void)evaluate_stage_directives({"+ok", bad});
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid stage directive: '" + bad + "'");
    }
  }
}

}  // namespace
}  // namespace opforge
