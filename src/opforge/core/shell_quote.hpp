#pragma once
// POSIX shell quoting, for showing command lines that a user can paste back
// into a shell.
#include <string>
#include <string_view>
#include <vector>

namespace opforge {

// The word unchanged when it holds only letters, digits and `_@%+=:,./-`;
// '' when empty; otherwise single-quoted, each ' written as '"'"'.
std::string shell_quote(std::string_view word);

// Each word quoted, joined with single blanks.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace opforge
