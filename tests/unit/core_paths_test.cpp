#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

TEST(ExpandUser, HomeOfTheCurrentOrANamedUser) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  const fs::path home = me->pw_dir;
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

}  // namespace
}  // namespace opforge
