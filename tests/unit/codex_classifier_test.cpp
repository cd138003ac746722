/*
 * Table-driven checks of how agent shell commands are unwrapped from shell wrappers, classified by
 * kind and remote host, and scanned for the files they read. Also checks how workspace paths are
 * classified by role and displayed relative to a workspace root.
 */
#include <gtest/gtest.h>

#include "opforge/agents/codex/codex_path_classifier.hpp"
#include "opforge/agents/stream/command_classifier.hpp"
#include "opforge/core/paths.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

TEST(CodexCommands, UnwrapsShellWrappers) {
  // PowerShell is unwrapped only when the executable path is quoted and -Command has a single
  // argument; the exe name and flag ignore case and nested quotes are removed. Trailing text or an
  // unquoted exe leaves the command unchanged. sh and bash -c or -lc with one argument are
  // unquoted, so 'it'\''s' becomes it's; two arguments or an unterminated quote are left as is.
  const std::pair<std::string, std::string> cases[] = {
      {R"("C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe" -Command 'Get-Content -Path foo.txt')",
       "Get-Content -Path foo.txt"},
      {R"(  "C:\x\POWERSHELL.EXE"  -command  "Get-ChildItem"  )", "Get-ChildItem"},
      {R"("C:\x\powershell.exe" -Command '"Get-Content a.txt"')", "Get-Content a.txt"},
      {R"("C:\x\powershell.exe" -Command 'a' ; rm x)", R"("C:\x\powershell.exe" -Command 'a' ; rm x)"},
      {R"(powershell.exe -Command 'x')", R"(powershell.exe -Command 'x')"},
      {"/bin/bash -lc 'cat relu.py'", "cat relu.py"},
      {R"(bash -lc "echo \"hi\" && cat 'a b'")", R"(echo "hi" && cat 'a b')"},
      {R"(/bin/bash -lc 'it'\''s here')", "it's here"},
      {"/bin/sh -c ls", "ls"},
      {"/bin/bash -lc 'a' 'b'", "/bin/bash -lc 'a' 'b'"},
      {"/bin/bash -lc 'unterminated", "/bin/bash -lc 'unterminated"},
      {"python run.py", "python run.py"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(unwrap_command(command), expected) << command;
  // The shell name comes back in lower case whatever the case of the executable.
  EXPECT_EQ(command_shell(R"("C:\x\PowerShell.exe" -Command 'ls')"), "powershell");
  EXPECT_EQ(command_shell("/bin/bash -lc ls"), "bash");
}

TEST(CodexCommands, CommandKindAndRemote) {
  struct Case {
    const char* command;
    const char* kind;
    std::optional<std::string> remote;
  };
  // In a chained command the earlier match wins, so compare-perf beats check-round, and script
  // names ignore case. A bench run combined with ssh, scp or a --target user@host is classified as
  // remote_bench. extract_remote returns the first word after ssh, which is "-p" when a port
  // option comes first. A bare trailing ssh, or sshpass, stays local.
  const Case cases[] = {
      {"python compare-perf.py a b && check-round", "compare_perf", std::nullopt},
      {"python Compare-Result.py", "compare_result", std::nullopt},
      {"check-baseline .", "check_baseline", std::nullopt},
      {"python check-round.py 3", "check_round", std::nullopt},
      {"bash run-test.sh", "correctness_test", std::nullopt},
      {"python -m pytest -q", "correctness_test", std::nullopt},
      {"python differential_test_relu.py", "correctness_test", std::nullopt},
      {"python run-bench.py --target user@host", "remote_bench", std::nullopt},
      {"scp a host:b && python bench_relu.py", "remote_bench", std::nullopt},
      {"ssh -p 2222 npu-host python bench_relu.py", "remote_bench", std::string("-p")},
      {"python bench_relu.py", "benchmark", std::nullopt},
      {"msprof op --application x", "profile", std::nullopt},
      {"python tool.py profile export", "profile", std::nullopt},
      {"ssh -p 2222 npu-host ls", "remote_command", std::string("-p")},
      {"/usr/bin/ssh npu-host ls", "remote_command", std::string("npu-host")},
      {"ls && ssh", "local_command", std::nullopt},
      {"echo user@host", "local_command", std::nullopt},
      {"sshpass -p x ls", "local_command", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_command_kind(c.command), c.kind) << c.command;
    EXPECT_EQ(extract_remote(c.command), c.remote) << c.command;
  }
}

TEST(CodexCommands, ReadPaths) {
  using Paths = std::vector<std::string>;
  // Paths come from cat, head, tail, Get-Content and TYPE in any case. Flags and their values,
  // such as "-Tail 5", are skipped, and parentheses are removed. The result is sorted and has no
  // duplicates. concat.py does not match cat, and glob patterns are kept as written.
  const std::pair<std::string, Paths> cases[] = {
      {"cat -n ./src/op.py; head 'notes.md'", {"./src/op.py", "notes.md"}},
      {"cat b.txt; Get-Content a.txt", {"a.txt", "b.txt"}},
      {"Get-Content -Raw src/a.py", {"src/a.py"}},
      {"get-content -Path \"C:\\a b.txt\"", {"C:\\a b.txt"}},
      {"Get-Content -Tail 5 log.txt", {"log.txt"}},
      {"TYPE notes.md | more", {"notes.md"}},
      {"cat a.txt && cat a.txt && tail -f a.txt", {"a.txt"}},
      {"(cat x.py)", {"x.py"}},
      {"python concat.py; ls", {}},
      {"cat *.py", {"*.py"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(command_read_paths(command), expected) << command;
}

TEST(CodexPaths, ReadPathClasses) {
  struct Case {
    const char* path;
    const char* path_class;
    std::optional<std::string> skill;
  };
  // Only .codex or .opencode skills/<name>/ paths count as skills, with either slash style.
  // SKILL.md directly under the skill folder is skill_md, but used as a directory it is
  // skill_other. SKILL.md placed directly in skills/ has no skill name, and .claude paths are
  // treated as ordinary workspace source.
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
  // A round directory outranks a test name, and the test_ prefix matches in any case. .md and .txt
  // files count as documentation; json, yml and toml count as metadata; other .py files count as
  // the operator; anything else is unknown.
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
  // The symlink shows that paths named through the link and through the real directory both
  // display relative to the root, so the comparison works on resolved paths.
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
  EXPECT_EQ(shown((dir / "real" / "b.py").string()), "b.py");
  // A path outside the workspace falls back to display_path of its resolved form, and ~ is
  // expanded before that.
  EXPECT_EQ(shown("../outside.py"), display_path(dir.path() / "outside.py"));
  EXPECT_EQ(shown("~/x.py"), display_path(resolved_path(expand_user("~/x.py"))));
  // An empty string or any glob character leaves resolve without a result; display_or_raw then
  // returns the raw text.
  for (const char* raw : {"", "*.py", "a?.py", "{a,b}.py"}) EXPECT_EQ(shown(raw), "<none>") << raw;
  EXPECT_EQ(paths.display_or_raw("src/*.py"), "src/*.py");

  // With an empty root, an absolute path is displayed unchanged.
  const WorkspacePaths no_root("");
  EXPECT_EQ(no_root.display(*no_root.resolve("/abs/p.py")), "/abs/p.py");
}

}  // namespace
}  // namespace opforge
