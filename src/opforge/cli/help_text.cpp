/*
 * Builds the program's help texts from the command table and from fixed tables of examples and
 * environment variables. The top-level epilog lists commands by help group, then the examples,
 * then the environment rows, and puts the two remote variable names the caller passes in place of
 * two placeholder rows. Per-command help wraps a usage line at a given width, adds the description
 * and lays out an options section whose help column all entries share. help_width picks that width
 * from the environment or the terminal.
 */
#include "opforge/cli/help_text.hpp"

#include <array>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "opforge/cli/command_options.hpp"
#include "opforge/core/command_table.hpp"

namespace opforge {
namespace {

// Printed in this order under "Examples:", each indented by two spaces. The 13 must match the
// entry count: with fewer entries the rest would be empty views printed as bare indented lines,
// and with more the array would not compile.
constexpr std::array<std::string_view, 13> kExamples = {
    "opforge gen-test -i kernel.py",
    "opforge convert -i kernel.py",
    "opforge convert-batch -i kernels",
    "opforge run-test --test-file test_kernel.py --operator-file kernel.py",
    "opforge compare-perf --baseline baseline.txt --compare candidate.txt",
    "opforge verify -i .",
    "opforge status -i .",
    "opforge log-check -i .",
    "opforge log-check-batch -i kernels",
    "opforge optimize -i kernel.py --agent codex",
    "opforge diff-skills-update -i kernels --agent codex",
    "opforge report-batch -i kernels",
    "opforge clean -i .",
};

// Placeholders for the two names the run-eval skill owns.
constexpr std::string_view kRemoteTargetRow = "<remote target>";
// build_top_level_epilog compares each row name with these two texts and prints the caller's names
// instead, so neither text may equal a real variable name.
constexpr std::string_view kRemoteWorkdirRow = "<remote workdir>";

// One line of the environment section. The epilog prints a group header whenever a row's group
// differs from the row before it, so rows of one group must stay adjacent or that header is
// printed twice.
struct EnvironmentRow {
  std::string_view group;
  std::string_view name;
  std::string_view description;
};

// Print order is array order; as with the examples, 22 must match the entry count.
constexpr std::array<EnvironmentRow, 22> kEnvironmentRows = {{
    {"Batch and runtime", "OPFORGE_BATCH_NPU_DEVICES",
     "Comma-separated Ascend NPU device pool for batch workspaces."},
    {"Batch and runtime", "OPFORGE_BATCH_WORKERS_PER_NPU",
     "Concurrent workers per NPU device in batch mode (positive int, default 1)."},
    {"Batch and runtime", "OPFORGE_CODE_AGENT_MAX_RETRIES",
     "Retry limit for transient code-agent failures."},
    {"Batch and runtime", "OPFORGE_BENCH_OUTPUT_DIR",
     "Directory used to keep local benchmark profiler output."},
    {"Batch and runtime", "OPFORGE_DEBUG",
     "When set to true, print NPU device diagnostics before run-test and run-bench execution."},
    {"Batch and runtime", kRemoteTargetRow,
     "Injected remote target for agent child processes; remote-aware run helpers use it as a "
     "fallback when `--remote` is omitted."},
    {"Batch and runtime", kRemoteWorkdirRow,
     "Injected remote workspace root for agent child processes; used together with the remote "
     "target fallback."},
    {"Batch and runtime", "OPFORGE_OPTIMIZE_DELETE_PT_FILES",
     "Enable ordinary optimize PT cleanup; default keeps PT files and does not affect "
     "--reset-optimize."},
    {"Batch and runtime", "OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_WINDOW",
     "Recent comparable round count for advisory local-optimum warnings in "
     "triton-npu-optimize-submit-round (default: 3)."},
    {"Batch and runtime", "OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_MAX_GEOMEAN_GAIN",
     "Maximum adjacent baseline-relative geomean gain that still counts as flat for "
     "local-optimum warnings (default: 0.02)."},
    {"Batch and runtime", "OPFORGE_COMPILER_SOURCE_CACHE_DIR",
     "Overrides the base directory for cached compiler source checkouts. Defaults to ~/.opforge."},
    {"Batch and runtime", "OPFORGE_OPTIMIZE_UPLOAD_URL",
     "Base URL of the optimize upload server. /uploads is appended automatically. Required for "
     "the upload-optimize subcommand and auto-upload after optimize."},
    {"Timeout control", "OPFORGE_STALL_TIMEOUT_SECONDS",
     "Stall timeout in seconds for agent subprocesses (default: 900)."},
    {"Timeout control", "OPFORGE_SSH_TIMEOUT_SECONDS",
     "Stall timeout in seconds for remote SSH operations (default: 120)."},
    {"Timeout control", "OPFORGE_SCP_TIMEOUT_SECONDS",
     "Stall timeout in seconds for remote file transfers (default: 300)."},
    {"Timeout control", "OPFORGE_EVAL_TIMEOUT_SECONDS",
     "Stall timeout in seconds for remote command execution (default: 900)."},
    {"Timeout control", "OPFORGE_TEST_TIMEOUT_SECONDS",
     "Stall timeout in seconds for test execution (default: 900)."},
    {"Timeout control", "OPFORGE_BENCH_TIMEOUT_SECONDS",
     "Stall timeout in seconds for benchmark execution (default: 900)."},
    {"Timeout control", "OPFORGE_PROFILE_TIMEOUT_SECONDS",
     "Stall timeout in seconds for profile execution (default: 900)."},
    {"OpenHands backend", "LLM_API_KEY", "Required API key for the OpenHands backend."},
    {"OpenHands backend", "LLM_MODEL", "Required model name for the OpenHands backend."},
    {"OpenHands backend", "LLM_BASE_URL", "Optional OpenHands API base URL."},
}};

// Greedy word wrap of whitespace-separated words.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  // Each pass skips blanks, then takes the next run of non-blanks as a word; text that is empty or
  // only blanks yields no lines.
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    const std::size_t start = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) ++i;
    // Only trailing blanks were left, so no word was found.
    if (start == i) break;
    const std::string_view word = text.substr(start, i - start);
    // A word starts a new line only when the line already holds something, so a word longer than
    // width still gets a line of its own and is never split. Width 10 with "alpha beta gamma":
    // "alpha beta" is exactly 10 and fits, then 10 + 1 + 5 > 10 moves "gamma" to a second line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// With choices the metavar is the choices in braces, as "{a,b}"; otherwise the dest in capitals,
// so dest "remote_workdir" gives "REMOTE_WORKDIR".
std::string metavar_of(const OptionRow& option) {
  if (!option.choices.empty()) {
    std::string joined;
    for (const auto& choice : option.choices) {
      if (!joined.empty()) joined += ',';
      joined += choice;
    }
    return "{" + joined + "}";
  }
  std::string upper = option.dest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// "-i INPUT, --input INPUT" or "--verbose".
std::string invocation_of(const OptionRow& option) {
  std::string result;
  // Computed once and repeated after every name; for an option without a value it stays empty and
  // only the names are joined with ", ".
  const std::string metavar = option.takes_value() ? metavar_of(option) : std::string();
  for (const auto& name : option.names()) {
    if (!result.empty()) result += ", ";
    result += name;
    if (!metavar.empty()) result += " " + metavar;
  }
  return result;
}

// "-i INPUT" when required, "[--remote REMOTE]" otherwise.
std::string usage_part(const OptionRow& option) {
  // Only the first name appears in the usage line; options that are not required are shown in
  // brackets.
  std::string part(option.names().front());
  // append(), not " " + temporary: GCC 12 reports a false stringop-overflow on that.
  if (option.takes_value()) part.append(" ").append(metavar_of(option));
  return option.required ? part : "[" + part + "]";
}

}  // namespace

// Groups are taken in kHelpGroups order and commands in all_command_kinds order within each, so a
// command whose help_group is not in kHelpGroups is never listed. Command names are padded to 22
// columns.
std::string build_top_level_epilog(const RemoteVariableNames& names) {
  std::vector<std::string> lines{"Command groups:"};
  for (const auto& group : kHelpGroups) {
    lines.push_back(fmt::format("{}:", group));
    for (const CommandKind kind : all_command_kinds()) {
      const CommandRow& row = command_row(kind);
      if (row.help_group != group) continue;
      lines.push_back(fmt::format("  {:<22} {}", command_value(kind), row.help_summary));
    }
  }
  lines.emplace_back();
  lines.emplace_back("Examples:");
  for (const auto& example : kExamples) lines.push_back(fmt::format("  {}", example));
  lines.emplace_back();
  lines.emplace_back("Environment variables:");
  // Starts empty, so the first row always prints its group header.
  std::string_view current_group;
  for (const auto& row : kEnvironmentRows) {
    if (row.group != current_group) {
      current_group = row.group;
      lines.push_back(fmt::format("{}:", row.group));
    }
    std::string_view name = row.name;
    if (name == kRemoteTargetRow) name = names.target;
    if (name == kRemoteWorkdirRow) name = names.workdir;
    // Variable names are padded to 36 columns; longer ones push the description right.
    lines.push_back(fmt::format("  {:<36} {}", name, row.description));
  }
  std::string epilog;
  // Lines are joined with no break after the last; format_top_level_help adds the final one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) epilog += '\n';
    epilog += lines[i];
  }
  return epilog;
}

std::string format_top_level_usage() { return fmt::format("usage: {}\n", kTopLevelUsage); }

// The usage part already ends in a line break, so the description follows on the next line, then a
// blank line, the epilog and a closing break.
std::string format_top_level_help(const RemoteVariableNames& names) {
  return fmt::format("{}\n{}\n\n{}\n", format_top_level_usage(), kTopLevelDescription,
                     build_top_level_epilog(names));
}

std::string format_command_help(CommandKind kind, std::size_t width) {
  const std::vector<OptionRow> options = command_options(kind);
  const std::string prog = fmt::format("{} {}", kProgramName, command_value(kind));

  // Usage: continuation lines line up under the first option.
  std::vector<std::string> parts{"[-h]"};
  for (const auto& option : options) parts.push_back(usage_part(option));
  const std::string prefix = "usage: " + prog;
  // One column past the prefix, so continuation parts line up under the first part after "usage:
  // opforge <command> ".
  const std::string indent(prefix.size() + 1, ' ');
  std::string usage = prefix;
  std::size_t line_length = prefix.size();
  for (const auto& part : parts) {
    // The first line starts at the prefix length, one less than the indent, and a continuation
    // line holds at least one part, so the check never wraps before a line has a part. With a
    // 21-character prefix, "[-h]" always fits and the line is then 26 long; later parts are added
    // while the length stays within width.
    if (line_length + 1 + part.size() > width && line_length > indent.size()) {
      usage += "\n" + indent + part;
      line_length = indent.size() + part.size();
    } else {
      usage += " " + part;
      line_length += 1 + part.size();
    }
  }

  // Options: help text starts in a column shared by all of them, at most 24.
  struct Entry {
    std::string invocation;
    std::string help;
  };
  std::vector<Entry> entries{{"-h, --help", "show this help message and exit"}};
  for (const auto& option : options) entries.push_back({invocation_of(option), option.help});
  std::size_t longest = 0;
  // Each entry counts its invocation plus two. help_position is the longest invocation plus four,
  // capped at 24, and action_width is four less. With "--verbose" the longest: 11, then 13, then
  // 9, so help starts at column 2 + 9 + 2 = 13. With a 23-character invocation: 25, then 24, then
  // 20.
  for (const auto& entry : entries) longest = std::max(longest, entry.invocation.size() + 2);
  const std::size_t help_position = std::min<std::size_t>(longest + 2, 24);
  // Help text keeps at least 11 columns even when width is at or below help_position.
  const std::size_t help_width = std::max<std::size_t>(width > help_position ? width - help_position : 0, 11);
  const std::size_t action_width = help_position - 4;

  std::string text = usage + "\n\n";
  // The description uses the full width, not the help column's.
  for (const auto& line : wrap_words(command_row(kind).description, width)) text += line + "\n";
  text += "\noptions:\n";
  for (const auto& entry : entries) {
    const std::vector<std::string> help_lines = wrap_words(entry.help, help_width);
    std::size_t first_help = 0;
    // An invocation that fits the action column, and has help text, gets its first help line
    // beside it. A longer one, or one without help, stands alone, and its help lines follow
    // indented to help_position.
    if (entry.invocation.size() <= action_width && !help_lines.empty()) {
      text += fmt::format("  {:<{}}  {}\n", entry.invocation, action_width, help_lines[0]);
      first_help = 1;
    } else {
      text += fmt::format("  {}\n", entry.invocation);
    }
    for (std::size_t i = first_help; i < help_lines.size(); ++i) {
      text += std::string(help_position, ' ') + help_lines[i] + "\n";
    }
  }
  return text;
}

std::size_t help_width() {
  std::size_t columns = 80;
  // COLUMNS must be a positive decimal integer with nothing after it. If it is set but invalid, 80
  // is kept and the terminal is not asked.
  if (const char* value = std::getenv("COLUMNS"); value != nullptr && *value != '\0') {
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end != nullptr && *end == '\0' && parsed > 0) columns = static_cast<std::size_t>(parsed);
  } else {
    struct winsize size {};
    // The query fails when standard output is not a terminal, and 80 is kept then.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  }
  // COLUMNS=100 gives 98, an invalid COLUMNS gives 78, and widths of 2 or less are returned as
  // they are.
  return columns > 2 ? columns - 2 : columns;
}

}  // namespace opforge
