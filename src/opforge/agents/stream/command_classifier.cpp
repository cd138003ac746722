/*
 * Reads agent shell commands as plain text. unwrap_command peels a PowerShell or POSIX shell
 * wrapper off, and classify_command_kind picks a kind by substring tests in a fixed order. The
 * remote helpers look for ssh, scp or "@", and command_read_paths collects the file arguments of
 * reading commands with two regular expressions. All matching is on the text alone; nothing is run
 * and no path is resolved.
 */
#include "opforge/agents/stream/command_classifier.hpp"

#include <algorithm>
#include <cctype>
#include <re2/re2.h>

#include "opforge/agents/stream/stream_text.hpp"
#include "opforge/core/ascii_text.hpp"

namespace opforge {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Patterns are compiled once; RE2 objects are safe to share between threads.
const RE2& powershell_wrapper() {
  // Case-insensitive, with dot matching newlines; the script is captured from single quotes into
  // group one or from double quotes into group two, and the whole command must match.
  static const RE2 pattern(
      R"re((?is)^"[^"]*\\powershell\.exe"\s+-command\s+(?:'(.*)'|"(.*)")$)re");
  return pattern;
}

const RE2& posix_shell_wrapper() {
  // Only lowercase option clusters ending in c, such as -c or -lc, are accepted; everything after
  // them is captured whole for single_shell_word.
  static const RE2 pattern(R"re((?s)^(?:\S*/)?(?:bash|sh|zsh|dash)\s+-[a-z]*c\s+(.+)$)re");
  return pattern;
}

// A reading command starts the command or follows a separator, so that an
// option such as "-Tail" is not taken for the tail program.
//
// "-Path" and "-LiteralPath" come first so that a quoted path after them is
// taken whole rather than split into an option value and a rest.
const RE2& get_content_read() {
  static const RE2 pattern(
      R"re((?i)(?:^|[\s;|&(`"'{])Get-Content(?:\s+(?:-Path|-LiteralPath|-[A-Za-z]+(?:\s+[^\s]+)?))*\s+('[^']*'|"[^"]*"|[^\s;)]+))re");
  return pattern;
}

const RE2& viewer_read() {
  static const RE2 pattern(
      R"re((?i)(?:^|[\s;|&(`"'{])(?:cat|type|head|tail|more|less)(?:\s+-\S+)*\s+('[^']*'|"[^"]*"|[^\s;)]+))re");
  return pattern;
}

std::string_view without_enclosing_quotes(std::string_view text) {
  // Only a matching pair is removed: 'a' becomes a, while 'a" stays as it is.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Decodes `text` as exactly one POSIX shell word ('...', "..." with its
// backslash escapes, and bare characters); absent when it is anything else,
// such as two words or an unterminated quote.
std::optional<std::string> single_shell_word(std::string_view text) {
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      // Inside single quotes nothing is special, so the text up to the next quote is taken
      // literally.
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only ", \, $, backquote or newline, and before
        // any other character it stays literal: "a\$b" gives a$b, while "a\nb" keeps its
        // backslash.
        if (d == '\\' && i + 1 < text.size() && std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
          // A backslash before a newline is a line continuation and adds nothing to the word.
          if (text[i + 1] != '\n') word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] != '\n') word += text[i + 1];
      i += 2;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // An unquoted space starts a second word, so 'a' 'b' is not one shell word.
      return std::nullopt;
    } else {
      word += c;
      ++i;
    }
  }
  return word;
}

void collect_matches(const RE2& pattern, std::string_view command, std::vector<std::string>& paths) {
  re2::StringPiece input(command.data(), command.size());
  std::string path;
  // FindAndConsume advances input past each match, so matches come left to right without overlap;
  // path receives the single capture group.
  while (RE2::FindAndConsume(&input, pattern, &path)) {
    std::string candidate(without_enclosing_quotes(path));
    // The linear duplicate check keeps first-appearance order across both patterns.
    if (std::find(paths.begin(), paths.end(), candidate) == paths.end()) {
      paths.push_back(std::move(candidate));
    }
  }
}

}  // namespace

std::string unwrap_command(std::string_view command) {
  const std::string stripped(strip_text(command));
  std::string single;
  std::string double_quoted;
  if (RE2::FullMatch(stripped, powershell_wrapper(), &single, &double_quoted)) {
    // Only one alternative captured; the other stays empty.
    const std::string& inner = single.empty() ? double_quoted : single;
    // Either capture may still be enclosed in double quotes; one such pair is removed.
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
      return inner.substr(1, inner.size() - 2);
    }
    return inner;
  }
  std::string remainder;
  if (RE2::FullMatch(stripped, posix_shell_wrapper(), &remainder)) {
    // When the remainder is not exactly one shell word (two words, an unterminated quote), the
    // command comes back whole rather than partly unwrapped.
    if (auto script = single_shell_word(remainder)) return *script;
  }
  // The original text comes back, not the stripped copy.
  return std::string(command);
}

std::string command_shell(std::string_view raw_command) {
  return contains(ascii_lowered(raw_command), "powershell") ? "powershell" : "bash";
}

std::string classify_command_kind(std::string_view command) {
  const std::string text = ascii_lowered(command);
  // The first match wins, so "pytest && compare-perf" is compare_perf: contract checks come before
  // tests, and tests before benchmarks.
  if (contains(text, "compare-perf")) return "compare_perf";
  if (contains(text, "compare-result")) return "compare_result";
  if (contains(text, "check-baseline")) return "check_baseline";
  if (contains(text, "check-round")) return "check_round";
  if (contains(text, "run-test") || contains(text, "pytest") || contains(text, "differential_test_")) {
    return "correctness_test";
  }
  if (contains(text, "run-bench") || contains(text, "bench_")) {
    // A benchmark counts as remote on "ssh", "scp" or any "@", for example run-bench user@host.
    return contains(text, "ssh") || remote_from_command(command) ? "remote_bench" : "benchmark";
  }
  if (contains(text, "msprof") || contains(text, "profile export")) return "profile";
  // Other commands count as remote only with an ssh word followed by another word, which is
  // stricter than remote_from_command.
  if (extract_remote(command)) return "remote_command";
  return "local_command";
}

bool remote_from_command(std::string_view command) {
  const std::string text = ascii_lowered(command);
  // "@" is searched for in the original text, since lowering cannot change it.
  return contains(text, "ssh") || contains(text, "scp") || contains(command, "@");
}

std::optional<std::string> extract_remote(std::string_view command) {
  const std::vector<std::string_view> words = split_whitespace(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t slash = words[i].rfind('/');
    // Only the last path component is compared, so /usr/bin/ssh matches while sshpass or
    // ssh-keygen do not.
    const std::string_view name = slash == std::string_view::npos ? words[i] : words[i].substr(slash + 1);
    if (name == "ssh") {
      // The following word is returned as it stands; "ssh" as the last word yields no host.
      if (i + 1 < words.size()) return std::string(words[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> command_read_paths(std::string_view command) {
  std::vector<std::string> paths;
  // Get-Content matches come first, then viewer commands; a path that both find is kept once.
  collect_matches(get_content_read(), command, paths);
  collect_matches(viewer_read(), command, paths);
  return paths;
}

}  // namespace opforge
