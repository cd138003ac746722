/*
 * Turns parsed Claude stream events into the blocks of the show-output timeline. Free helpers pick
 * the thinking mode from the environment, cut long outputs into excerpts, sort tool names into
 * kinds and join a result's texts. ClaudeShowOutputRenderer uses them to build text, thinking,
 * tool-start and tool-end blocks, each passed through render_block. The renderer's only changing
 * state is seen_thinking_, set by thinking(), so missing_thinking_notice() gives a correct answer
 * only after the stream's last thinking call.
 */
#include "opforge/agents/claude/claude_render.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

#include "opforge/agents/claude/claude_command.hpp"
#include "opforge/agents/claude/claude_tool_result.hpp"
#include "opforge/agents/stream/stream_text.hpp"

namespace opforge {
namespace {

// Limit for each shown tool input value and for the command line of a command tool.
constexpr std::size_t kFieldLimit = 1000;
// Only the first non-empty line of a thinking block is cut to this length in summary mode; the
// count line that follows it is not cut.
constexpr std::size_t kThinkingFirstLineLimit = 500;

// Names are compared exactly, so each accepted spelling is listed; "BASH", for example, is not
// here and falls to ClaudeToolKind::other.
constexpr std::array<std::string_view, 5> kCommandTools = {"Bash", "bash", "shell", "PowerShell",
                                                           "powershell"};
constexpr std::array<std::string_view, 6> kFileAccessTools = {"Glob", "Grep", "Read",
                                                              "glob", "grep", "read"};
constexpr std::array<std::string_view, 6> kEditTools = {"Edit",  "edit",      "Write",
                                                        "write", "MultiEdit", "multiedit"};
// The input keys shown for file-access tools, in this order; keys the input lacks are skipped, so
// a Read call shows only the keys it has.
constexpr std::array<const char*, 7> kFileAccessKeys = {"file_path", "path",  "pattern",    "glob",
                                                        "offset",    "limit", "output_mode"};
constexpr std::array<const char*, 3> kEditKeys = {"file_path", "old_string", "new_string"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// A tool input value on one line.
std::string shown_value(const Json& value) {
  // Strings are shown without JSON quotes, arrays and objects as compact JSON, both cut to one
  // line; numbers, booleans and null go through python_text.
  if (value.is_string()) return one_line_excerpt(value.get_ref<const std::string&>(), kFieldLimit);
  if (value.is_array() || value.is_object()) return one_line_excerpt(compact_json(value), kFieldLimit);
  return python_text(value);
}

// Splits at every '\n' and keeps empty pieces: "a\n\nb" gives "a", "", "b"; "a\n" gives "a", ""; a
// text with no line feed, even an empty one, gives a single element.
std::vector<std::string> split_at_line_feeds(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Keeps the first non-empty trimmed line; with more lines it adds a count. The character count is
// taken from the whole stripped text, not the kept lines: "  plan\n\n  step\n" gives
// "plan\nsummary: 2 non-empty lines, 12 characters", since "plan\n\n  step" is 12 characters long.
std::string thinking_summary(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& line : split_at_line_feeds(normalize_line_ends(text))) {
    const std::string_view trimmed = strip_text(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.empty()) return "Claude native thinking block was present but empty.";
  std::string summary = one_line_excerpt(lines.front(), kThinkingFirstLineLimit);
  if (lines.size() > 1) {
    summary += fmt::format("\nsummary: {} non-empty lines, {} characters", lines.size(),
                           char_count(strip_text(text)));
  }
  return summary;
}

}  // namespace

// Trimmed and ASCII lower-cased, so " Summary " selects summary; an empty or misspelt value
// selects full, which shows everything.
ThinkingMode parse_thinking_mode(std::string_view value) {
  std::string mode(strip_text(value));
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode == "off") return ThinkingMode::off;
  if (mode == "excerpt") return ThinkingMode::excerpt;
  if (mode == "summary") return ThinkingMode::summary;
  if (mode == "presence") return ThinkingMode::presence;
  return ThinkingMode::full;
}

// A variable set in the request's extra environment wins even when its value is empty, and an
// empty value parses as full; our own environment is read only when the request lacks the
// variable.
ThinkingMode thinking_mode_for(const std::optional<EnvironmentMap>& extra_env) {
  if (extra_env) {
    const auto found = extra_env->find(kShowOutputThinkingVariable);
    if (found != extra_env->end()) return parse_thinking_mode(found->second);
  }
  if (const auto own = get_env(kShowOutputThinkingVariable)) return parse_thinking_mode(*own);
  return ThinkingMode::full;
}

// Lengths are counted with char_count after line ends are normalised. An excerpt within the limit
// loses only its trailing whitespace. A longer one keeps limit - 80 characters and gets a marker
// line: a 2500-character text at the default limit of 2000 keeps its first 1920 characters and
// ends with "\n<truncated>".
Excerpt claude_excerpt(std::string_view text, std::size_t limit) {
  if (text.empty()) return {};
  const std::string normalized = normalize_line_ends(text);
  if (char_count(normalized) <= limit) return {std::string(rstrip_text(normalized)), false};
  // At a limit of 80 or less the subtraction would wrap below zero, so one character is kept
  // instead.
  const std::size_t keep = limit > 80 ? limit - 80 : 1;
  return {std::string(rstrip_text(first_chars(normalized, keep))) + "\n<truncated>", true};
}

// An empty excerpt yields no lines at all, so tool_end shows nothing for an empty stream.
std::vector<std::string> excerpt_lines(const Excerpt& excerpt, std::string_view label) {
  std::vector<std::string> lines;
  if (excerpt.text.empty()) return lines;
  if (excerpt.text.find('\n') == std::string::npos) {
    lines.push_back(fmt::format("  {}: {}", label, excerpt.text));
  } else {
    lines.push_back(fmt::format("  {} excerpt:", label));
    for (const std::string& line : split_at_line_feeds(excerpt.text)) lines.push_back("    " + line);
  }
  if (excerpt.truncated) lines.push_back(fmt::format("  omitted: {} truncated in show-output", label));
  return lines;
}

ClaudeToolKind claude_tool_kind(std::string_view tool) {
  if (member(kCommandTools, tool)) return ClaudeToolKind::command;
  if (member(kFileAccessTools, tool)) return ClaudeToolKind::file_access;
  if (member(kEditTools, tool)) return ClaudeToolKind::edit;
  return ClaudeToolKind::other;
}

// stderr comes first, so when two lines match the same error pattern, the one from stderr is the
// one reported.
std::string tool_result_search_text(std::string_view stderr_text, std::string_view stdout_text,
                                    std::string_view content_text) {
  std::string joined;
  for (const std::string_view part : {stderr_text, stdout_text, content_text}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  return joined;
}

std::string ClaudeShowOutputRenderer::text(std::string_view text) const {
  const std::string_view trimmed = strip_text(text);
  return trimmed.empty() ? "" : render_block({std::string(trimmed)});
}

// Set before the off check, and also for empty (redacted) blocks, so that any thinking event
// suppresses the missing-thinking notice.
std::string ClaudeShowOutputRenderer::thinking(std::string_view text) {
  seen_thinking_ = true;
  if (mode_ == ThinkingMode::off) return "";
  const std::string_view trimmed = strip_text(text);
  // A blank or redacted block produces the same notice in every mode except off, whatever the mode
  // asks for.
  if (trimmed.empty()) {
    return render_block(
        {"[think:full]", "Claude thinking block observed, but full content was not present in stdout."});
  }
  switch (mode_) {
    case ThinkingMode::presence:
      return render_block({"[think:presence]",
                           "Claude native thinking block observed; content omitted by "
                           "OPFORGE_SHOW_OUTPUT_THINKING=presence."});
    case ThinkingMode::summary:
      return render_block({"[think:summary]", thinking_summary(text)});
    case ThinkingMode::excerpt: {
      // Cut at the default limit of 2000; a thinking text of several lines stays as one entry of
      // the block.
      const Excerpt excerpt = claude_excerpt(trimmed);
      std::vector<std::string> lines{"[think:excerpt]", excerpt.text};
      if (excerpt.truncated) lines.emplace_back("omitted: thinking truncated in show-output");
      return render_block(lines);
    }
    // Reached for full mode.
    default:
      return render_block({"[think:full]", std::string(trimmed)});
  }
}

// A non-object or empty input always shows as "input: {}", whatever kind the tool is.
std::string ClaudeShowOutputRenderer::tool_start(const std::string& tool, const Json& input) const {
  std::vector<std::string> lines{"[tool:start] " + tool};
  const bool empty_input = !input.is_object() || input.empty();
  const auto key_line = [&](const char* key) {
    const auto found = input.find(key);
    if (found != input.end()) lines.push_back(fmt::format("  {}: {}", key, shown_value(*found)));
  };
  if (empty_input) {
    lines.emplace_back("  input: {}");
    return render_block(lines);
  }
  switch (claude_tool_kind(tool)) {
    case ClaudeToolKind::command: {
      // A null or missing command counts as empty. Any other value goes through python_text, so a
      // non-string command is shown in its Python form. The kind is classified from the unwrapped
      // command, and this case returns early.
      const auto found = input.find("command");
      const std::string command =
          found == input.end() || found->is_null() ? "" : python_text(*found);
      if (command.empty()) {
        lines.emplace_back("  command: (empty)");
      } else {
        lines.push_back("  command: " + one_line_excerpt(command, kFieldLimit));
        lines.push_back("  kind: " + classify_claude_command_kind(unwrap_claude_command(command)));
      }
      return render_block(lines);
    }
    case ClaudeToolKind::file_access:
      for (const char* key : kFileAccessKeys) key_line(key);
      break;
    case ClaudeToolKind::edit:
      for (const char* key : kEditKeys) key_line(key);
      break;
    case ClaudeToolKind::other: {
      std::size_t shown = 0;
      // Shows at most four keys, in the JSON object's own iteration order, and drops the rest.
      for (auto it = input.begin(); it != input.end() && shown < 4; ++it, ++shown) {
        lines.push_back(fmt::format("  {}: {}", it.key(), shown_value(it.value())));
      }
      break;
    }
  }
  // Reached when a file-access or edit tool's input holds none of the listed keys.
  if (lines.size() == 1) lines.emplace_back("  input: {}");
  return render_block(lines);
}

// Example header: "[tool:end] Bash error in 120ms rc=1"; an unknown return code is shown as
// rc=unknown.
std::string ClaudeShowOutputRenderer::tool_end(const ClaudeToolEnd& end) const {
  std::vector<std::string> lines{fmt::format(
      "[tool:end] {} {} in {}ms rc={}", end.tool, end.status, end.duration_ms,
      end.return_code ? std::to_string(*end.return_code) : std::string("unknown"))};
  // An error line is looked for only when the status is exactly "error", in the stderr-first
  // joined text.
  if (end.status == "error") {
    const auto error =
        tool_error_line(tool_result_search_text(end.stderr_text, end.stdout_text, end.content_text));
    if (error) lines.push_back("  error: " + *error);
  }
  const auto add = [&lines](std::string_view text, std::string_view label) {
    for (std::string& line : excerpt_lines(claude_excerpt(text), label)) lines.push_back(std::move(line));
  };
  add(end.stdout_text, "stdout");
  add(end.stderr_text, "stderr");
  // The result content is used only as a fallback when neither stdout nor stderr has any text.
  if (end.stdout_text.empty() && end.stderr_text.empty()) add(end.content_text, "result");
  return render_block(lines);
}

// Empty once thinking() has been called at least once, and always empty in mode off.
std::string ClaudeShowOutputRenderer::missing_thinking_notice() const {
  if (seen_thinking_ || mode_ == ThinkingMode::off) return "";
  return render_block({"[think:full]", "No Claude native thinking block was present in stdout."});
}

}  // namespace opforge
