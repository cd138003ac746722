/*
 * Tests expand_user and write_file_atomically. Tilde expansion is checked against the password
 * database entry of the running user. Atomic writes must not follow a symlink at the target or at
 * a pid-based temporary name, and must leave one whole file when threads race on one path.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "opforge/core/paths.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

TEST(ExpandUser, HomeOfTheCurrentOrANamedUser) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  const fs::path home = me->pw_dir;
  // Only a leading tilde followed by a known user name expands. An unknown user, a tilde inside
  // the path and the empty string come back unchanged, and a trailing slash keeps an empty last
  // element.
  const struct {
    std::string input;
    fs::path expected;
  } cases[] = {
      {"~" + name, home},
      {"~" + name + "/", home / ""},
      {"~" + name + "/work/x.py", home / "work/x.py"},
      {"~no-such-user-opforge/x.py", "~no-such-user-opforge/x.py"},
      {"a/~" + name, "a/~" + name},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.input), c.expected) << c.input;
}

TEST(WriteFileAtomically, NeverWritesThroughALink) {
  testing::TempDir dir;
  testing::write_file(dir / "outside.txt", "precious\n");
  // A link where the file goes, and one at the name the old scheme used for
  // its temporary file: neither leads the write outside.
  fs::create_symlink(dir / "outside.txt", dir / "report.md");
  // Built from getpid, so the link sits exactly on the name a pid-based temporary file would take
  // in this process.
  fs::create_symlink(dir / "outside.txt", dir / (".report.md." + std::to_string(::getpid()) + ".tmp"));
  write_file_atomically(dir / "report.md", "fresh\n");
  EXPECT_EQ(testing::read_file(dir / "outside.txt"), "precious\n");
  EXPECT_FALSE(fs::is_symlink(dir / "report.md"));
  EXPECT_EQ(testing::read_file(dir / "report.md"), "fresh\n");
}

TEST(WriteFileAtomically, ThreadsWritingOnePathEachLeaveAWholeFile) {
  testing::TempDir dir;
  const fs::path target = dir / "state.json";
  std::vector<std::string> texts;
  // Eight 64 KiB texts, each one repeated letter, so a torn or interleaved write would match none
  // of them.
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    writers.emplace_back([&target, &text] {
      for (int round = 0; round < 20; ++round) write_file_atomically(target, text);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string result = testing::read_file(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), result), texts.end());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace opforge
