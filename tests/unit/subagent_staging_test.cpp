/*
 * Checks that SubagentManager::prepare writes one rendered file for each definition that supports
 * the chosen backend, and records every directory and file it had to create. It also checks that
 * cleanup removes only what was recorded. Each test builds its definitions with the local helper,
 * whose render returns a fixed path and a body naming the id and the agent, then compares
 * workspace snapshots or the recorded paths. A conflicting target must make prepare throw
 * ValueError and undo what it already created. Cleanup reports directories that others have filled
 * rather than forcing them out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opforge/agents/staging/subagent_staging.hpp"
#include "opforge/core/errors.hpp"
#include "support/test_support.hpp"
#include "support/workspace_snapshot.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::workspace_snapshot;
using testing::write_file;

// Builds a definition whose render always targets relative_path, whatever the agent, with the body
// "<id> for <agent>\n"; both codex and claude are supported unless backends says otherwise.
SubagentDefinition definition(const std::string& id, const std::string& relative_path,
                              std::vector<std::string> backends = {"codex", "claude"}) {
  SubagentDefinition result;
  result.id = id;
  result.supported_backends = std::move(backends);
  result.render = [id, relative_path](const std::string& agent) {
    return RenderedSubagent{relative_path, id + " for " + agent + "\n"};
  };
  return result;
}

TEST(SubagentStaging, CreatesMissingDirectoriesAndRemovesExactlyThem) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_file(ws / ".claude" / "agents" / "mine.md", "user's own\n");
  const auto before = workspace_snapshot(ws);
  SubagentManager manager;

  const SubagentStageSet staged =
      manager.prepare("codex", ws,
                      {definition("one", ".codex/agents/one.toml"), definition("two", ".claude/agents/two.md"),
                       definition("skipped", ".opencode/agents/skipped.md", {"opencode"})});

  // .claude/agents existed beforehand (mine.md), so only two.md is recorded under it, while .codex
  // and .codex/agents are recorded parent first; the opencode-only definition adds nothing.
  EXPECT_EQ(staged.created_paths,
            (std::vector<fs::path>{ws / ".codex", ws / ".codex/agents", ws / ".codex/agents/one.toml",
                                   ws / ".claude/agents/two.md"}));
  EXPECT_EQ(read_file(ws / ".codex/agents/one.toml"), "one for codex\n");
  EXPECT_EQ(staged.staged_files(),
            (std::vector<fs::path>{ws / ".codex/agents/one.toml", ws / ".claude/agents/two.md"}));
  EXPECT_FALSE(fs::exists(ws / ".opencode"));

  // An empty warning list plus an equal snapshot means the created directories went while the
  // user's mine.md and its folders stayed.
  EXPECT_TRUE(manager.cleanup(staged).empty());
  EXPECT_EQ(workspace_snapshot(ws), before);
}

// Each conflict sits at the second definition's target, after the first has
// created its directories; the failure removes those again.
TEST(SubagentStaging, RefusesToWriteOverOrThroughAnythingThatExists) {
  // make builds the conflict under ws, possibly as a link into outside; refused_path is the path,
  // relative to ws, that the error must name.
  struct Case {
    const char* name;
    void (*make)(const fs::path& ws, const fs::path& outside);
    const char* refused_path;
  };
  const Case cases[] = {
      {"existing file", [](const fs::path& ws, const fs::path&) { write_file(ws / ".codex/agents/two.toml", "x\n"); },
       ".codex/agents/two.toml"},
      {"dangling link",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".codex/agents");
         fs::create_symlink(outside / "missing.toml", ws / ".codex/agents/two.toml");
       },
       ".codex/agents/two.toml"},
      {"linked agent folder",
       [](const fs::path& ws, const fs::path& outside) { fs::create_directory_symlink(outside, ws / ".codex"); },
       ".codex/agents/two.toml"},
      {"linked agents directory",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".codex");
         fs::create_directory_symlink(outside, ws / ".codex/agents");
       },
       ".codex/agents/two.toml"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    // ws and outside are siblings under one root, so the snapshot of that root also catches
    // anything written through a link into outside.
    const fs::path ws = dir.path() / "ws";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(ws);
    write_file(outside / "keep.txt", "keep\n");
    item.make(ws, outside);
    // Taken after the conflict exists, so the comparison checks only that prepare undid its own
    // work, including the .claude directories made for definition one.
    const auto before = workspace_snapshot(dir.path());
    SubagentManager manager;
    try {
      static_cast<void>(manager.prepare(
          "codex", ws, {definition("one", ".claude/agents/one.md"), definition("two", ".codex/agents/two.toml")}));
      // ADD_FAILURE is non-fatal, so the snapshot check below and the remaining cases still run.
      ADD_FAILURE() << "staging went ahead";
    } catch (const ValueError& error) {
      // Even when the link is a parent folder, the message names the final file target.
      EXPECT_EQ(std::string(error.what()),
                "Existing subagent file must not be overwritten: " + (ws / item.refused_path).string());
    }
    EXPECT_EQ(workspace_snapshot(dir.path()), before);
  }
}

TEST(SubagentStaging, CleanupKeepsADirectorySomeoneElseFilledAndSaysSo) {
  TempDir dir;
  const fs::path ws = dir.path();
  SubagentManager manager;
  const SubagentStageSet staged = manager.prepare("claude", ws, {definition("one", ".claude/agents/one.md")});
  write_file(ws / ".claude/agents/theirs.md", "added during the run\n");
  fs::remove(ws / ".claude/agents/one.md");  // already gone: skipped quietly

  const std::vector<std::string> warnings = manager.cleanup(staged);

  // Two warnings, deepest first: .claude/agents is not empty, so removing it fails, which leaves
  // .claude non-empty too; the missing one.md adds none.
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_TRUE(warnings[0].starts_with("Failed to remove staged subagent path " + (ws / ".claude/agents").string() +
                                      ": "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Failed to remove staged subagent path " + (ws / ".claude").string() + ": "));
  // The file added during the run survives cleanup.
  EXPECT_EQ(read_file(ws / ".claude/agents/theirs.md"), "added during the run\n");
}

}  // namespace
}  // namespace opforge
