/*
 * Tests copying skills from a bundle folder into an agent's skills folder in a workspace, and
 * removing them afterwards. prepare_skills records each path it creates in created_paths, and
 * cleanup and the describe messages work from that record. A snapshot taken before preparation
 * must therefore match after cleanup. Workspace skills win over bundle ones, refusals and failed
 * copies roll back, and a temporary git repository is made only where none exists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "opforge/agents/backend_table.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/skill_copies.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;
using Sources = std::map<std::string, std::string>;

// Every entry below `root`: relative path -> kind and content, so a test can
// show that a workspace is exactly what it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path in an ordered map, so two snapshots are equal only when the same
  // entries have the same kinds and contents.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string key = fs::relative(it->path(), root).string();
    // The link check comes first because is_directory follows links, which would record a linked
    // folder as a plain folder.
    if (it->is_symlink()) {
      entries[key] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[key] = "dir";
    } else {
      entries[key] = "file:" + read_file(it->path());
    }
  }
  return entries;
}

class ScopedPath {
 public:
  // Saves PATH and replaces it; an unset PATH is restored as an empty string, not unset.
  explicit ScopedPath(const std::string& value) : old_(get_env("PATH").value_or("")) { set_env("PATH", value); }
  ~ScopedPath() { set_env("PATH", old_); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

class SkillCopiesTest : public ::testing::Test {
 protected:
  // The bundle holds skill folders plus a loose README.md. triton-npu-run-eval-mcp is a variant of
  // run-eval, and the repair guide holds a link into a separate shared folder.
  void SetUp() override {
    write_file(bundle_ / "README.md", "bundle notes\n");
    write_file(bundle_ / "triton-npu-gen-test" / "SKILL.md", "gen-test\n");
    write_file(bundle_ / "triton-npu-gen-test" / "scripts" / "run.py", "print('x')\n");
    write_file(bundle_ / "triton-npu-run-eval" / "SKILL.md", "run-eval\n");
    write_file(bundle_ / "triton-npu-run-eval-mcp" / "SKILL.md", "run-eval over mcp\n");
    write_file(bundle_ / "triton-npu-repair-guide" / "SKILL.md", "repair\n");
    write_file(shared_ / "guide.md", "shared guide\n");
    fs::create_symlink(shared_ / "guide.md", bundle_ / "triton-npu-repair-guide" / "guide.md");
    fs::create_directories(workspace_);
    write_file(workspace_ / "relu.py", "def relu(x): return x\n");
    fs::create_directories(bin_);
  }

  fs::path ws(const std::string& relative) const { return workspace_ / relative; }

  // The agent's folder comes from the backend table, as in a real run.
  SkillCopySet prepare_for(std::string_view agent, const std::optional<Names>& names,
                           const std::optional<Sources>& sources = std::nullopt) const {
    // Passes the workspace, the optional skill names and an optional map from the name a skill
    // gets to the bundle folder it is copied from.
    return copier_.prepare_skills(agent_skill_folder(agent), workspace_, names, sources);
  }

  TempDir dir_;
  fs::path bundle_ = dir_ / "bundle";
  fs::path shared_ = dir_ / "shared";
  fs::path workspace_ = dir_ / "ws";
  fs::path bin_ = dir_ / "bin";
  // PATH becomes the fixture's empty bin folder, so no git is found unless a test links one in.
  // bin_ is declared earlier, so it is already set here.
  ScopedPath no_git_{bin_.string()};  // tests that want git put one here
  SkillCopier copier_{bundle_};
};

TEST_F(SkillCopiesTest, CodexCopiesSelectedSkillsIntoNewFolderAndRemovesIt) {
  const auto before = snapshot(workspace_);
  const SkillCopySet copies = prepare_for(
      "codex", Names{"triton-npu-repair-guide", "triton-npu-run-eval"}, Sources{{"triton-npu-run-eval", "triton-npu-run-eval-mcp"}});

  // Neither folder existed, so both are recorded, parent first. With no git on PATH, no temporary
  // repository is made.
  EXPECT_EQ(copies.created_paths, (std::vector<fs::path>{ws(".codex"), ws(".codex/skills")}));
  EXPECT_FALSE(copies.temporary_git_dir);
  // The variant is copied under the canonical name; linked files become real files.
  EXPECT_EQ(read_file(ws(".codex/skills/triton-npu-run-eval/SKILL.md")), "run-eval over mcp\n");
  EXPECT_FALSE(fs::exists(ws(".codex/skills/triton-npu-run-eval-mcp")));
  EXPECT_FALSE(fs::exists(ws(".codex/skills/triton-npu-gen-test")));
  const fs::path guide = ws(".codex/skills/triton-npu-repair-guide/guide.md");
  EXPECT_FALSE(fs::is_symlink(guide));
  EXPECT_EQ(read_file(guide), "shared guide\n");
  // describe_prepare follows creation order and describe_cleanup reverses it, so each child is
  // removed before its parent.
  EXPECT_EQ(SkillCopier::describe_prepare(copies),
            (Names{"created skill copy " + ws(".codex").string(), "created skill copy " + ws(".codex/skills").string()}));
  EXPECT_EQ(SkillCopier::describe_cleanup(copies),
            (Names{"removed skill copy " + ws(".codex/skills").string(), "removed skill copy " + ws(".codex").string()}));

  // cleanup returns warnings, so an empty list means every recorded path went.
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(snapshot(workspace_), before);
  EXPECT_EQ(read_file(shared_ / "guide.md"), "shared guide\n");  // the link target is untouched
}

TEST_F(SkillCopiesTest, WorkspaceOwnSkillWinsAndCopiesAreRemovedOneByOne) {
  // The workspace's own run-eval skill makes .opencode and .opencode/skills already exist, so
  // neither is recorded.
  write_file(ws(".opencode/skills/triton-npu-run-eval/SKILL.md"), "my own run-eval\n");
  write_file(ws(".opencode/opencode.json"), "{}\n");
  const auto before = snapshot(workspace_);

  const SkillCopySet copies = prepare_for(
      "opencode", Names{"triton-npu-gen-test", "triton-npu-run-eval", "triton-npu-repair-guide"});
  // Only the two missing skills are created; run-eval is skipped without error and keeps the
  // user's content.
  EXPECT_EQ(copies.created_paths, (std::vector<fs::path>{ws(".opencode/skills/triton-npu-gen-test"),
                                                        ws(".opencode/skills/triton-npu-repair-guide")}));
  EXPECT_EQ(read_file(ws(".opencode/skills/triton-npu-run-eval/SKILL.md")), "my own run-eval\n");
  EXPECT_EQ(read_file(ws(".opencode/skills/triton-npu-gen-test/scripts/run.py")), "print('x')\n");

  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(snapshot(workspace_), before);
}

TEST_F(SkillCopiesTest, WholeBundleOrEverySkillWhenNamesAbsent) {
  // The config file makes .codex exist, so only the skills folder is new.
  write_file(ws(".codex/config.toml"), "model = 'x'\n");
  const auto before = snapshot(workspace_);
  // With no names, codex gets the whole bundle as its skills folder, loose files and the mcp
  // variant included.
  const SkillCopySet codex = prepare_for("codex", std::nullopt);
  EXPECT_EQ(codex.created_paths, std::vector<fs::path>{ws(".codex/skills")});
  EXPECT_EQ(read_file(ws(".codex/skills/README.md")), "bundle notes\n");
  EXPECT_TRUE(fs::exists(ws(".codex/skills/triton-npu-run-eval-mcp/SKILL.md")));
  EXPECT_EQ(copier_.cleanup(codex), Names{});
  EXPECT_EQ(snapshot(workspace_), before);

  // OpenCode never owns its skills folder: each bundle folder is a copy of its own.
  const SkillCopySet opencode = prepare_for("opencode", std::nullopt);
  // Here .opencode is recorded and the bundle's folders follow in name order. .opencode/skills
  // itself is not listed, and the loose README.md is left out.
  EXPECT_EQ(opencode.created_paths,
            (std::vector<fs::path>{ws(".opencode"), ws(".opencode/skills/triton-npu-gen-test"),
                                   ws(".opencode/skills/triton-npu-repair-guide"),
                                   ws(".opencode/skills/triton-npu-run-eval"),
                                   ws(".opencode/skills/triton-npu-run-eval-mcp")}));
  EXPECT_FALSE(fs::exists(ws(".opencode/skills/README.md")));
  EXPECT_EQ(copier_.cleanup(opencode), Names{});
  EXPECT_EQ(snapshot(workspace_), before);
}

// Folders we create are removed even when nothing is copied into them; a
// folder the user had, even an empty one, stays.
TEST_F(SkillCopiesTest, CreatedFoldersGoAndUserFoldersStay) {
  const auto before = snapshot(workspace_);
  // An empty names list still creates the claude skills folder, and cleanup removes it again.
  SkillCopySet copies = prepare_for("claude", Names{});
  EXPECT_TRUE(fs::is_directory(ws(".claude/skills")));
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(snapshot(workspace_), before);

  // The user now owns .codex/skills and an empty .opencode, so they are never recorded and must
  // survive cleanup.
  fs::create_directories(ws(".codex/skills"));
  fs::create_directories(ws(".opencode"));
  const auto with_folders = snapshot(workspace_);
  copies = prepare_for("codex", Names{"triton-npu-gen-test"});
  EXPECT_EQ(copies.created_paths, std::vector<fs::path>{ws(".codex/skills/triton-npu-gen-test")});
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  copies = prepare_for("opencode", Names{"triton-npu-gen-test"});
  // Under the user's .opencode the skills folder is new, and it is recorded before the skill
  // inside it.
  EXPECT_EQ(copies.created_paths,
            (std::vector<fs::path>{ws(".opencode/skills"), ws(".opencode/skills/triton-npu-gen-test")}));
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(snapshot(workspace_), with_folders);
  // An empty set gives one fixed message each instead of an empty list.
  EXPECT_EQ(SkillCopier::describe_prepare(SkillCopySet{}), Names{"No new skill copies were created."});
  EXPECT_EQ(SkillCopier::describe_cleanup(SkillCopySet{}), Names{"No skill copies needed cleanup."});
}

// Each case makes preparation throw a set message and must leave the workspace unchanged.
// Arrangements build up over the loop because the fixture is not reset between cases.
TEST_F(SkillCopiesTest, RefusalsLeaveTheWorkspaceAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string agent;
    std::optional<Names> names;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown backend", [] {}, "cursor", Names{}, "Unsupported skill backend: cursor"},
      {"missing skill", [] {}, "codex", Names{"triton-npu-gen-test", "triton-npu-nope"},
       "Requested skill does not exist: " + (bundle_ / "triton-npu-nope").string()},
      {"skills folder is a link",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directories(ws(".pi"));
         fs::create_directory_symlink(dir_ / "elsewhere", ws(".pi/skills"));
       },
       "pi", Names{"triton-npu-gen-test"}, "Existing skills path must not be a symlink: " + ws(".pi/skills").string()},
      {"skills folder is a file", [&] { write_file(ws(".claude/skills"), "x"); }, "claude",
       Names{"triton-npu-gen-test"}, "Existing skills path is not a directory: " + ws(".claude/skills").string()},
      {"skill is a link",
       [&] {
         fs::create_directories(ws(".opencode/skills"));
         // Reuses the elsewhere folder made by the earlier link case.
         fs::create_directory_symlink(dir_ / "elsewhere", ws(".opencode/skills/triton-npu-run-eval"));
       },
       "opencode", Names{"triton-npu-gen-test", "triton-npu-run-eval"},
       "Skill path already exists as a symlink: " + ws(".opencode/skills/triton-npu-run-eval").string()},
      // The copy already made before the failing one goes again.
      {"copy fails half-way",
       [&] {
         write_file(bundle_ / "broken-skill" / "SKILL.md", "broken\n");
         // A link to a nonexistent target makes this copy fail, and the message carries the
         // system's No such file or directory text.
         fs::create_symlink(dir_ / "missing", bundle_ / "broken-skill" / "dangling.md");
       },
       "opencode", Names{"triton-npu-gen-test", "broken-skill"},
       "Failed to copy skill " + (bundle_ / "broken-skill").string() + " to " +
           ws(".opencode/skills/broken-skill").string() + ": No such file or directory"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    item.arrange();
    // Taken after arranging, so the snapshot includes what the case set up itself.
    const auto before = snapshot(workspace_);
    try {
      (void)prepare_for(item.agent, item.names);
      ADD_FAILURE() << "prepared";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), item.message);
    }
    EXPECT_EQ(snapshot(workspace_), before);
  }
}

TEST_F(SkillCopiesTest, TemporaryGitRepositoryOnlyWhereNoneExists) {
  // Looks for git at fixed paths, since the test PATH no longer reaches system programs.
  const std::optional<std::string> git = [] {
    for (const char* candidate : {"/usr/bin/git", "/bin/git", "/usr/local/bin/git"}) {
      if (::access(candidate, X_OK) == 0) return std::optional<std::string>(candidate);
    }
    return std::optional<std::string>();
  }();
  if (!git) GTEST_SKIP() << "git is not installed";
  fs::create_symlink(*git, bin_ / "git");

  const auto before = snapshot(workspace_);
  SkillCopySet copies = prepare_for("codex", Names{"triton-npu-gen-test"});
  // No .git existed, so one is made and recorded. Its message is first when preparing and last
  // when cleaning up.
  EXPECT_EQ(copies.temporary_git_dir, ws(".git"));
  EXPECT_TRUE(fs::exists(ws(".git/HEAD")));
  const Names prepared = SkillCopier::describe_prepare(copies);
  EXPECT_EQ(prepared.front(), "created temporary git repo " + ws(".git").string());
  EXPECT_EQ(SkillCopier::describe_cleanup(copies).back(), "removed temporary git repo " + ws(".git").string());
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(snapshot(workspace_), before);

  // A repository of the user's own is used as it is.
  write_file(ws(".git"), "gitdir: ../elsewhere\n");  // a worktree's .git is a file
  // Even a .git that is a file counts as the user's repository, so no temporary one is made and
  // cleanup leaves it alone.
  copies = prepare_for("codex", Names{"triton-npu-gen-test"});
  EXPECT_FALSE(copies.temporary_git_dir);
  EXPECT_EQ(SkillCopier::describe_prepare(copies).front(), "created skill copy " + ws(".codex").string());
  EXPECT_EQ(copier_.cleanup(copies), Names{});
  EXPECT_EQ(read_file(ws(".git")), "gitdir: ../elsewhere\n");
}

TEST_F(SkillCopiesTest, FailingGitInitStopsPreparation) {
  struct Case {
    const char* script;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\n/bin/mkdir .git\necho '  fatal: cannot init  ' >&2\nexit 128\n", "fatal: cannot init"},
      {"#!/bin/sh\nexit 3\n", "git init -q exited with status 3"},
      {"#!/bin/sh\nexit 0\n", ".git not created"},
  };
  // One snapshot serves every case, so each failure must also undo what the fake git made.
  const auto before = snapshot(workspace_);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.detail);
    write_file(bin_ / "git", item.script, true);
    try {
      (void)prepare_for("codex", Names{"triton-npu-gen-test"});
      ADD_FAILURE() << "prepared";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Failed to initialize temporary git repo in " + workspace_.string() + ": " + item.detail);
    }
    EXPECT_EQ(snapshot(workspace_), before);
  }
}

// Makes a folder's entries undeletable for as long as it lives; root needs the
// immutable attribute, since permissions do not stop it.
class UndeletableFolder {
 public:
  // Without root, removing write permission is enough and always counts as active. As root, active
  // only if chattr succeeds.
  explicit UndeletableFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
      active_ = true;
      return;
    }
    active_ = chattr("+i");
  }
  // Undoes the permissions or flag only if the constructor made the folder undeletable.
  ~UndeletableFolder() {
    if (!active_) return;
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    } else {
      (void)chattr("-i");
    }
  }
  UndeletableFolder(const UndeletableFolder&) = delete;
  UndeletableFolder& operator=(const UndeletableFolder&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  bool chattr(const char* flag) const {
    // The tests' PATH holds only their fake programs.
    const char* program = ::access("/usr/bin/chattr", X_OK) == 0 ? "/usr/bin/chattr" : "/bin/chattr";
    SpawnOptions options;
    options.argv = {program, flag, folder_.string()};
    const CapturedRun run = run_captured(options, Seconds(10));
    // Any outcome other than a normal exit with code 0 counts as failure.
    const auto* exited = std::get_if<Exited>(&run.outcome);
    return exited != nullptr && exited->code == 0;
  }

  fs::path folder_;
  bool active_ = false;
};

TEST_F(SkillCopiesTest, ScopeCleansUpOnExceptionAndAlwaysShowsWarnings) {
  const auto before = snapshot(workspace_);
  StringSink verbose_sink;
  try {
    // verbose is true, so each prepare and cleanup message reaches verbose_sink with a [skills]
    // prefix. The throw unwinds the scope, and the scope cleans up.
    ScopedSkillCopies scope(copier_, agent_skill_folder("codex"), workspace_, Names{"triton-npu-gen-test"},
                            std::nullopt, true, verbose_sink);
    EXPECT_TRUE(fs::exists(ws(".codex/skills/triton-npu-gen-test/SKILL.md")));
    throw std::runtime_error("agent crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot(workspace_), before);
  EXPECT_EQ(verbose_sink.text(), "[skills] created skill copy " + ws(".codex").string() + "\n" +
                                     "[skills] created skill copy " + ws(".codex/skills").string() + "\n" +
                                     "[skills] removed skill copy " + ws(".codex/skills").string() + "\n" +
                                     "[skills] removed skill copy " + ws(".codex").string() + "\n");

  // A copy that cannot be removed is a warning, shown even without --verbose.
  fs::create_directories(ws(".opencode/skills"));
  StringSink quiet_sink;
  std::vector<std::string> warnings;
  {
    // verbose is false here, so only warnings may reach quiet_sink.
    ScopedSkillCopies scope(copier_, agent_skill_folder("opencode"), workspace_, Names{"triton-npu-gen-test"},
                            std::nullopt, false, quiet_sink);
    // Declared after scope, so it is destroyed first and the folder becomes deletable again before
    // scope goes away.
    UndeletableFolder stuck(ws(".opencode/skills/triton-npu-gen-test"));
    if (!stuck.active()) GTEST_SKIP() << "cannot make a folder undeletable here";
    // finish cleans up and returns the warnings, and a second call returns none.
    warnings = scope.finish();
    EXPECT_EQ(scope.finish(), Names{});  // runs once
  }
  ASSERT_EQ(warnings.size(), 1U);
  // The reason after the prefix comes from the system, so only its presence is checked.
  const std::string prefix = "Failed to remove skill copy " + ws(".opencode/skills/triton-npu-gen-test").string() + ": ";
  EXPECT_EQ(warnings[0].rfind(prefix, 0), 0U) << warnings[0];
  EXPECT_GT(warnings[0].size(), prefix.size());
  // The warning reaches the sink even though verbose is false.
  EXPECT_EQ(quiet_sink.text(), "[skills] " + warnings[0] + "\n");
}

}  // namespace
}  // namespace opforge
