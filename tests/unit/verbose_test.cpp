/*
 * Checks three pieces of verbose output: POSIX shell quoting of single words and of joined
 * commands, the bracketed category prefix that carries escape sequences only when the sink is a
 * terminal, and the rendering of a command whose last argument is shown as a placeholder with the
 * prompt text listed below it. StringSink collects what is written and returns it from text();
 * constructed with true it acts as a terminal, and by default it gets plain output.
 */
#include <gtest/gtest.h>

#include "opforge/core/shell_quote.hpp"
#include "opforge/core/verbose.hpp"

namespace opforge {
namespace {

TEST(ShellQuote, PosixRules) {
  // Words made only of letters, digits and @%+=:,./_- stay bare. Anything else is wrapped in
  // single quotes, including the empty word, a tilde and a non-ASCII letter. An embedded single
  // quote closes the quote, is written inside double quotes, and the quote then reopens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"codex", "codex"},
      {"a-Z_0@%+=:,./9", "a-Z_0@%+=:,./9"},
      {"two words", "'two words'"},
      {"<prompt>", "'<prompt>'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"tab\there", "'tab\there'"},
      {"é", "'é'"},
      {"~/x", "'~/x'"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(shell_quote(word), expected) << word;
  EXPECT_EQ(shell_join({"codex", "exec", "", "a b"}), "codex exec '' 'a b'");
}

TEST(Verbose, PrefixIsColouredOnlyOnTerminals) {
  struct Case {
    bool terminal;
    std::string category;
    std::string expected;
  };
  // Some categories share an escape sequence: agent with agents, and skills with hooks. A category
  // with none of its own gets no opening sequence but still gets the reset.
  const Case cases[] = {
      {false, "skills", "[skills] staged 3 skills\n"},
      {true, "skills", "\x1b[32m[skills]\x1b[0m staged 3 skills\n"},
      {true, "agent", "\x1b[36m[agent]\x1b[0m staged 3 skills\n"},
      {true, "agents", "\x1b[36m[agents]\x1b[0m staged 3 skills\n"},
      {true, "command", "\x1b[34m[command]\x1b[0m staged 3 skills\n"},
      {true, "hooks", "\x1b[32m[hooks]\x1b[0m staged 3 skills\n"},
      {true, "remote", "\x1b[35m[remote]\x1b[0m staged 3 skills\n"},
      {true, "files", "\x1b[33m[files]\x1b[0m staged 3 skills\n"},
      // No colour of its own, but the reset still follows the bracket.
      {true, "trace", "[trace]\x1b[0m staged 3 skills\n"},
      {false, "trace", "[trace] staged 3 skills\n"},
  };
  for (const auto& c : cases) {
    StringSink sink(c.terminal);
    emit_verbose(sink, c.category, "staged 3 skills");
    EXPECT_EQ(sink.text(), c.expected) << c.category << " terminal=" << c.terminal;
  }
  StringSink lines;
  // Each line is written separately with its own prefix, so a two-line call yields two prefixed
  // lines.
  emit_verbose_lines(lines, "files", {"removed a", "removed b"});
  EXPECT_EQ(lines.text(), "[files] removed a\n[files] removed b\n");
}

// The last argument is always treated as the prompt. It becomes the quoted placeholder on the
// command line, and its text follows under prompt:, indented two spaces per line. Both \n and \r\n
// split lines, a trailing newline adds no empty line, and an inner blank line stays as two spaces.
// An empty prompt leaves only the header, and with a single argument the command line is just the
// placeholder.
TEST(Verbose, CommandMessages) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(format_command_messages({}), Lines{"<empty>"});
  EXPECT_EQ(format_command_messages({"Fix it"}), (Lines{"'<prompt>'", "prompt:", "  Fix it"}));
  EXPECT_EQ(format_command_messages({"codex", "exec", "--json", "it's\n\nline 3\r\nline 4\n"}),
            (Lines{"codex exec --json '<prompt>'", "prompt:", "  it's", "  ", "  line 3",
                   "  line 4"}));
  EXPECT_EQ(format_command_messages({"claude", "-p", ""}),
            (Lines{"claude -p '<prompt>'", "prompt:"}));
}

// Only the command line and the prompt: header carry the category prefix. Prompt lines have no
// prefix, and on a terminal each is wrapped in its own escape sequence and reset. An empty command
// prints the single line <empty>.
TEST(Verbose, CommandBlock) {
  const std::vector<std::string> command{"codex", "exec", "one\ntwo\nthree"};
  StringSink plain;
  emit_command_block(plain, command);
  EXPECT_EQ(plain.text(),
            "[command] codex exec '<prompt>'\n[command] prompt:\n  one\n  two\n  three\n");

  StringSink terminal(true);
  emit_command_block(terminal, command);
  EXPECT_EQ(terminal.text(),
            "\x1b[34m[command]\x1b[0m codex exec '<prompt>'\n"
            "\x1b[34m[command]\x1b[0m prompt:\n"
            "\x1b[38;5;245m  one\x1b[0m\n"
            "\x1b[38;5;245m  two\x1b[0m\n"
            "\x1b[38;5;245m  three\x1b[0m\n");

  StringSink empty;
  emit_command_block(empty, {});
  EXPECT_EQ(empty.text(), "[command] <empty>\n");
}

}  // namespace
}  // namespace opforge
