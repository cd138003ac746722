/*
 * Tests the optimize knowledge skill helpers: resolving which knowledge skill folder a staging
 * selection points at, and collecting reminder lines for high-priority pattern cards through the
 * skill's own Python scripts. The fixture copies the catalog and index scripts from the source
 * tree into a temporary skill folder, so each test runs those scripts against cards it writes with
 * card(). A final test rebuilds the indexes of each bundled variant and requires the output to
 * match the files kept in the source tree byte for byte.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/knowledge_skill.hpp"
#include "opforge/skills/bundle.hpp"
#include "support/error_text.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::error_text;
using testing::read_file;
using testing::run_program;
using testing::source_dir;
using testing::TempDir;
using testing::write_file;

using Names = std::optional<std::vector<std::string>>;
using Sources = std::optional<std::map<std::string, std::string>>;

// Builds a minimal valid card: a title, then Summary, then Use When, with tail appended after both
// so that extra sections or a priority line come after the two leading sections.
std::string card(const std::string& title, const std::string& summary, const std::string& tail = "") {
  return "# " + title + "\n\n## Summary\n\n" + summary + "\n\n## Use When\n\n- a condition holds.\n" + tail;
}

// A skills folder whose knowledge skill runs the bundle's own scripts.
class KnowledgeSkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the two scripts are copied; each test creates the patterns folder itself, so a missing
    // patterns folder can be tested.
    fs::create_directories(skill_ / "scripts");
    for (const char* script : {"pattern_catalog.py", "build_pattern_index.py"}) {
      fs::copy_file(source_dir() / "skills/triton-npu-optimize-knowledge/scripts" / script, skill_ / "scripts" / script);
    }
  }
  fs::path patterns() const { return skill_ / "references/patterns"; }

  TempDir skills_;
  // Built after skills_ because members are initialised in declaration order; the folder itself is
  // created in SetUp.
  fs::path skill_ = skills_ / "triton-npu-optimize-knowledge-v9";
};

TEST_F(KnowledgeSkillTest, NameFollowsTheStagingMapAndMustExist) {
  // Both the generic folder and the v9 folder exist, so every name resolved below passes the
  // existence check.
  fs::create_directories(skills_ / "triton-npu-optimize-knowledge");
  const std::vector<std::string> staged = {"triton-npu-optimize", "triton-npu-optimize-knowledge"};
  const std::map<std::string, std::string> to_v9 = {{"triton-npu-optimize-knowledge", "triton-npu-optimize-knowledge-v9"},
                                                     {"triton-npu-run-eval", "triton-npu-run-eval-mcp"}};
  struct Case {
    Names names;
    Sources sources;
    std::optional<std::string> expected;
  };
  // names lists the staged skills, or is empty-optional for the whole bundle, and sources maps a
  // generic name to the folder used; the result is none when the knowledge skill is not staged,
  // otherwise the mapped name, or the generic name when no mapping covers it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "triton-npu-optimize-knowledge"},  // the whole bundle is staged
      {staged, std::nullopt, "triton-npu-optimize-knowledge"},
      {staged, to_v9, "triton-npu-optimize-knowledge-v9"},
      {std::nullopt, to_v9, "triton-npu-optimize-knowledge-v9"},
      {std::vector<std::string>{"triton-npu-optimize"}, to_v9, std::nullopt},
      {std::vector<std::string>{}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resolve_generic_optimize_knowledge_skill_name(cases[i].names, cases[i].sources, skills_.path()),
              cases[i].expected);
  }
  // Mapping to a folder that was never created makes the resolver throw FileNotFoundError naming
  // the full missing path.
  const std::map<std::string, std::string> to_missing = {{"triton-npu-optimize-knowledge", "triton-npu-optimize-knowledge-v3"}};
  EXPECT_THROW(resolve_generic_optimize_knowledge_skill_name(staged, to_missing, skills_.path()), FileNotFoundError);
  EXPECT_EQ(error_text([&] { resolve_generic_optimize_knowledge_skill_name(staged, to_missing, skills_.path()); }),
            "Selected optimize knowledge skill does not exist: " + (skills_ / "triton-npu-optimize-knowledge-v3").string());
}

TEST_F(KnowledgeSkillTest, RemindsOfHighPriorityCardsOnlyInNameOrder) {
  // The priority line counts whether written in lower or upper case and whether or not it is a
  // list item.
  write_file(patterns() / "b-fuse.md", card("Fuse Steps", "Fuse the chain. It saves a round trip.", "\npriority: high\n"));
  write_file(patterns() / "a-grid.md", card("Persistent Grid", "Loop over tiles (not programs) per core.",
                                            "\n## Signals\n\n- many short tasks\n\n- Priority: HIGH\n"));
  write_file(patterns() / "c-plain.md", card("Plain", "Nothing urgent."));
  // A priority line inside a code example or before the two leading sections does not count.
  write_file(patterns() / "d-example.md", card("Example", "Shows a card.", "\n```\npriority: high\n```\n"));
  write_file(patterns() / "e-early.md", "# Early\npriority: high\n\n## Summary\n\nToo soon.\n\n## Use When\n\n- x\n");
  write_file(patterns() / "notes.txt", "priority: high\n");
  // Lines come in file-name order, each with the file stem, the title and the first sentence of
  // the summary; the plain card, the fenced and early priority lines, and the non-markdown file
  // are all left out.
  EXPECT_EQ(build_high_priority_pattern_reminder_lines("triton-npu-optimize-knowledge-v9", skills_.path()),
            (std::vector<std::string>{"`a-grid` (Persistent Grid): Loop over tiles (not programs) per core.",
                                      "`b-fuse` (Fuse Steps): Fuse the chain."}));
}

TEST_F(KnowledgeSkillTest, ReminderFailuresNameWhatIsMissing) {
  const std::string name = "triton-npu-optimize-knowledge-v9";
  // With no patterns folder at all, the error names that folder's path.
  EXPECT_THROW(build_high_priority_pattern_reminder_lines(name, skills_.path()), FileNotFoundError);
  EXPECT_EQ(error_text([&] { build_high_priority_pattern_reminder_lines(name, skills_.path()); }),
            "Pattern directory does not exist: " + patterns().string());
  fs::create_directories(patterns());
  // A catalog script without the expected function makes the error name the function the helper
  // looks up.
  write_file(skill_ / "scripts/pattern_catalog.py", "def other(patterns_dir):\n    return []\n");
  EXPECT_EQ(error_text([&] { build_high_priority_pattern_reminder_lines(name, skills_.path()); }),
            "Skill " + name + " pattern catalog does not expose build_high_priority_reminder_lines");
}

TEST_F(KnowledgeSkillTest, IndexBuilderListsHighPriorityFirstAndRefusesBrokenCards) {
  write_file(patterns() / "a-plain.md", card("Plain", "First paragraph\nwraps here.\n\nSecond paragraph.",
                                             "\n## Signals\n\n- slow loads\n"));
  write_file(patterns() / "b-hot.md", card("Hot", "Matters most.", "\npriority: high\n"));
  const fs::path index = skill_ / "references/pattern_index.md";
  // Runs the copied index script directly; it writes pattern_index.md to the given path and
  // symptom_index.md beside it.
  const std::vector<std::string> command = {python_interpreter(), (skill_ / "scripts/build_pattern_index.py").string(),
                                            "--patterns-dir", patterns().string(), "--output", index.string()};
  ASSERT_EQ(run_program(command).exit_code, 0);
  const std::string text = read_file(index);
  // The high-priority card is listed before the plain one despite name order, and only the first
  // summary paragraph is kept, its line break turned into a space.
  const std::size_t hot = text.find("### `b-hot`: Hot\n\nMatters most.\n\nUse when:\n- a condition holds.\n");
  const std::size_t plain = text.find("### `a-plain`: Plain\n\nFirst paragraph wraps here.\n\nUse when:\n");
  ASSERT_NE(hot, std::string::npos) << text;
  ASSERT_NE(plain, std::string::npos) << text;
  EXPECT_LT(hot, plain);
  EXPECT_EQ(text.find("Second paragraph"), std::string::npos);
  // The symptom index takes each card's Signals list under a heading with the stem and title.
  EXPECT_NE(read_file(skill_ / "references/symptom_index.md").find("## `a-plain`: Plain\n\n- slow loads\n"),
            std::string::npos);

  // Use When before Summary breaks the format: exit 1, the old index stays.
  write_file(patterns() / "c-bad.md", "# Bad\n\n## Use When\n\n- x\n\n## Summary\n\nlate\n");
  // The refused run names the offending file and the broken rule on standard error.
  const testing::CommandResult refused = run_program(command);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("c-bad.md: the first section must be `## Summary`"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(index), text);
}

// The shipped indexes are generated files: rebuilding them must change nothing.
TEST(KnowledgeBundleTest, ShippedIndexesAreCurrentAndEveryVariantHasReminders) {
  for (const char* variant : {"triton-npu-optimize-knowledge", "triton-npu-optimize-knowledge-v2",
                              "triton-npu-optimize-knowledge-v3"}) {
    SCOPED_TRACE(variant);
    const fs::path skill = source_dir() / "skills" / variant;
    TempDir out;
    const testing::CommandResult built =
        run_program({python_interpreter(), (skill / "scripts/build_pattern_index.py").string(), "--patterns-dir",
                     (skill / "references/patterns").string(), "--output", (out / "pattern_index.md").string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(read_file(out / "pattern_index.md"), read_file(skill / "references/pattern_index.md"));
    EXPECT_EQ(read_file(out / "symptom_index.md"), read_file(skill / "references/symptom_index.md"));
    // Every bundled variant must hold at least one high-priority card.
    EXPECT_FALSE(build_high_priority_pattern_reminder_lines(variant, source_dir() / "skills").empty());
  }
}

}  // namespace
}  // namespace opforge
