/*
 * Checks how shell command strings are unwrapped, classified and scanned for the files they read.
 * Each test runs a table of inputs through one classifier function and compares the result with
 * the expected value, printing the input when a case fails. The kind and remote cases come from a
 * shared support table, so this file shows none of their values.
 */
#include <gtest/gtest.h>

#include "opforge/agents/stream/command_classifier.hpp"
#include "support/command_kind_cases.hpp"

namespace opforge {
namespace {

TEST(CommandClassifier, UnwrapsShellWrappers) {
  // A wrapper is removed only when a single quoted argument follows `-lc`, `-c` or `-Command`
  // after a quoted PowerShell path. A trailing `; rm x`, a second argument, an unterminated quote
  // or an unquoted `powershell.exe` leave the text exactly as given. Inner quotes are decoded:
  // `'it'\''s here'` becomes `it's here`, and `'"Get-Content a.txt"'` loses both layers.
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
  // The shell name is reported in lower case whatever the case of the executable path.
  EXPECT_EQ(command_shell(R"("C:\x\PowerShell.exe" -Command 'ls')"), "powershell");
  EXPECT_EQ(command_shell("/bin/bash -lc ls"), "bash");
}

TEST(CommandClassifier, CommandKindAndRemote) {
  const std::vector<testing::CommandKindCase> cases = testing::command_kind_cases();
  // Guards against an empty support table, which would otherwise let the loop pass without
  // checking anything.
  ASSERT_FALSE(cases.empty());
  for (const testing::CommandKindCase& c : cases) {
    EXPECT_EQ(classify_command_kind(c.command), c.kind) << c.command;
    EXPECT_EQ(extract_remote(c.command), c.remote) << c.command;
  }
}

TEST(CommandClassifier, ReadPaths) {
  using Paths = std::vector<std::string>;
  // Expected paths come back sorted and deduplicated. For example, `cat b.txt; Get-Content a.txt`
  // yields `a.txt` before `b.txt`, and three reads of `a.txt` yield one entry. Options such as
  // `-n`, `-Raw`, `-Path` and `-Tail 5` with its count are skipped. Command names match in any
  // case but only as whole words, so `concat.py` reads nothing. Globs are kept literally.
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

}  // namespace
}  // namespace opforge
