/*
 * Tests the Codex path classifiers and WorkspacePaths. classify_read_path puts a read path into a
 * class and, inside a skill folder, extracts the skill name, while classify_edit_path gives an
 * edit kind from the file's name and folder. WorkspacePaths resolves raw paths against a workspace
 * named through a symlink and shows paths inside it relative to it, paths outside it in full, and
 * unresolvable ones not at all.
 */
#include <gtest/gtest.h>

#include "opforge/agents/codex/codex_path_classifier.hpp"
#include "opforge/core/paths.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

TEST(CodexPaths, ReadPathClasses) {
  struct Case {
    const char* path;
    const char* path_class;
    std::optional<std::string> skill;
  };
  // Backslashes work like slashes, and skills count under .codex and .opencode but not under
  // .claude. A SKILL.md directly under skills/ has no skill folder, so it falls back to
  // workspace_source. Round folders match anywhere in the path, even in an absolute one.
  const Case cases[] = {
      {".codex/skills/triton-npu-gen-test/SKILL.md", "skill_md", std::string("triton-npu-gen-test")},
      {".codex/skills/triton-npu-gen-test/SKILL.md/x", "skill_other", std::string("triton-npu-gen-test")},
      {".codex\\skills\\s\\SKILL.md", "skill_md", std::string("s")},
      {".opencode/skills/s/references/api.md", "skill_reference", std::string("s")},
      {".codex/skills/s/scripts/run.py", "skill_script", std::string("s")},
      {".codex/skills/s/notes.txt", "skill_other", std::string("s")},
      {".codex/skills/SKILL.md", "workspace_source", std::nullopt},
      {".claude/skills/s/SKILL.md", "workspace_source", std::nullopt},
      {"opt-round-3/kernel.py", "round_artifact", std::nullopt},
      {"/elsewhere/opt-round-2/a.py", "round_artifact", std::nullopt},
      {"baseline/kernel.py", "baseline_artifact", std::nullopt},
      {"opforge-logs/r/show-output.log", "log_output", std::nullopt},
      {"src/op.py", "workspace_source", std::nullopt},
  };
  for (const Case& c : cases) {
    const ReadPathClass result = classify_read_path(c.path);
    EXPECT_EQ(result.path_class, c.path_class) << c.path;
    EXPECT_EQ(result.skill_name, c.skill) << c.path;
  }
}

TEST(CodexPaths, EditKinds) {
  // Matching ignores letter case (Test_relu.py, NOTES.MD). An opt-round folder outranks a
  // test-like file name, and an extension with no rule, such as .cpp, gives "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"opt-round-1/test_relu.py", "round_artifact"},
      {"tests/Test_relu.py", "test_harness"},
      {"differential_test_relu.py", "test_harness"},
      {"bench_relu.py", "bench_harness"},
      {"docs/NOTES.MD", "documentation"},
      {"log.txt", "documentation"},
      {"round-state.json", "metadata"},
      {"cfg.yml", "metadata"},
      {"pyproject.toml", "metadata"},
      {"relu.py", "operator"},
      {"kernel.cpp", "unknown"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(classify_edit_path(path), kind) << path;
}

TEST(CodexPaths, ResolveAndDisplay) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "src");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The workspace is named through a link; paths inside still show relative.
  const WorkspacePaths paths((dir / "link").string());
  const auto shown = [&](const std::string& raw) {
    const auto resolved = paths.resolve(raw);
    return resolved ? paths.display(*resolved) : std::string("<none>");
  };
  EXPECT_EQ(shown("./src/op.py"), "src/op.py");
  EXPECT_EQ(shown("src/../notes.md"), "notes.md");
  EXPECT_EQ(shown((dir / "link" / "src" / "a.py").string()), "src/a.py");
  // A path through the real directory shows as relative too, since both sides are compared in
  // resolved form.
  EXPECT_EQ(shown((dir / "real" / "b.py").string()), "b.py");
  // Outside the workspace, the path is shown in display_path's full resolved form.
  EXPECT_EQ(shown("../outside.py"), display_path(dir.path() / "outside.py"));
  EXPECT_EQ(shown("~/x.py"), display_path(resolved_path(expand_user("~/x.py"))));
  // Empty strings and glob patterns do not resolve, while display_or_raw falls back to the raw
  // text.
  for (const char* raw : {"", "*.py", "a?.py", "{a,b}.py"}) EXPECT_EQ(shown(raw), "<none>") << raw;
  EXPECT_EQ(paths.display_or_raw("src/*.py"), "src/*.py");

  // With an empty root, paths are shown as they resolved.
  const WorkspacePaths no_root("");
  EXPECT_EQ(no_root.display(*no_root.resolve("/abs/p.py")), "/abs/p.py");
}

}  // namespace
}  // namespace opforge
