/*
 * Parses the command line in two stages: a top-level pass that accepts only help before the
 * command word, then a pass over one command's option rows. That second pass first rewrites the
 * words itself, expanding long-option prefixes, splitting "=" values and checking that values are
 * present. It then hands them to a CLI11 app, converts values in command-line order, checks
 * required options and leftover words, and fills ParsedArgs with every option's dest. Each mistake
 * goes through usage_error, which throws, so nothing here returns a partial result.
 */
#include "opforge/cli/parser.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <map>

#include "opforge/cli/command_options.hpp"
#include "opforge/core/ascii_text.hpp"
#include "opforge/core/command_table.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/python_repr.hpp"

namespace opforge {
namespace {

template <typename Range>
std::string join(const Range& items, std::string_view separator) {
  std::string result;
  for (const auto& item : items) {
    if (!result.empty()) result += separator;
    result += item;
  }
  return result;
}

// Option names as messages show them: "-i/--input".
std::string display_name(const OptionRow& option) { return join(option.names(), "/"); }

// "-5" and "-.5" count, since the digits before the dot may be none; "-5.", "-" and "-1.2.3" do
// not.
bool is_negative_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view rest = word.substr(1);
  const std::size_t dot = rest.find('.');
  const auto all_digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (dot == std::string_view::npos) return all_digits(rest);
  return rest.size() > dot + 1 && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

// Python's int() on a text: blanks around, a sign, digits with single
// underscores between them.
std::optional<long long> parse_python_int(std::string_view text) {
  // " -42 " gives -42 and "1_000" gives 1000. "1__0", "_1", "1_", "+" and values outside long long
  // give no value, since from_chars reports an error for them.
  text = trim_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // The underscores are dropped and the sign is kept, so from_chars sees a plain signed number.
  std::string digits = negative ? "-" : "";
  char previous = '\0';
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digits += c;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Choices are checked on the raw text before any conversion. usage_error never returns, so no case
// below falls into the next.
ArgValue convert_value(const OptionRow& option, const std::string& raw) {
  const std::string name = display_name(option);
  if (!option.choices.empty() &&
      std::find(option.choices.begin(), option.choices.end(), raw) == option.choices.end()) {
    usage_error(fmt::format("argument {}: invalid choice: {} (choose from {})", name, python_repr(raw),
                            join(option.choices, ", ")));
  }
  switch (option.kind) {
    case OptionKind::INTEGER:
      if (const auto value = parse_python_int(raw)) return *value;
      usage_error(fmt::format("argument {}: invalid int value: {}", name, python_repr(raw)));
    // Differs from INTEGER only in its message, which names the long option.
    case OptionKind::CHECKED_INTEGER:
      if (const auto value = parse_python_int(raw)) return *value;
      usage_error(fmt::format("argument {}: {} must be an integer", name, option.long_name));
    case OptionKind::CHECKED_INTEGER_OR_MAX:
      // "max" stays text; any other value must be an integer.
      if (raw == "max") return raw;
      if (const auto value = parse_python_int(raw)) return *value;
      usage_error(
          fmt::format("argument {}: {} must be an integer or 'max'", name, option.long_name));
    default:
      return raw;
  }
}

// The command's option names, for lookups while checking the words.
class OptionIndex {
 public:
  // Holds a reference to the option rows, so the rows must outlive the index. When two rows share
  // a name, emplace keeps the first.
  explicit OptionIndex(const std::vector<OptionRow>& options) : options_(options) {
    for (const auto& option : options) {
      for (const auto name : option.names()) by_name_.emplace(name, &option);
    }
  }

  // The option of an exact name, or null ("-h"/"--help" are known but have none).
  [[nodiscard]] const OptionRow* find(std::string_view name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  [[nodiscard]] bool known(std::string_view name) const {
    return name == "-h" || name == "--help" || by_name_.count(name) != 0;
  }

  // The long name an unambiguous prefix stands for; raises on an ambiguous one.
  [[nodiscard]] std::optional<std::string> expand_long(std::string_view key,
                                                       std::string_view word) const {
    // An exact name wins even when it is also a prefix of another. With --input and --input-dir,
    // "--input" is taken as given, while "--in" raises, listing both.
    if (known(key)) return std::string(key);
    // Candidates in the order the options were added, as the messages list them.
    std::vector<std::string> matches;
    // Help is tried first, so it leads any list of matches; "--he" expands to "--help".
    if (std::string_view("--help").substr(0, key.size()) == key) matches.emplace_back("--help");
    for (const auto& option : options_) {
      for (const auto name : option.names()) {
        if (name.size() > 2 && name.substr(0, 2) == "--" && name.substr(0, key.size()) == key) {
          matches.emplace_back(name);
        }
      }
    }
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) {
      usage_error(fmt::format("ambiguous option: {} could match {}", word, join(matches, ", ")));
    }
    return std::nullopt;
  }

  // Whether a word would be read as an option rather than as a value.
  [[nodiscard]] bool looks_like_option(std::string_view word) const {
    // Used to decide whether the next word may serve as a value. Known names count even with
    // "=value" attached; negative numbers and dashed words containing a space are values. So
    // "--input -5" takes -5, while "--input --verbose" is an error.
    if (word.size() < 2 || word[0] != '-') return false;
    const std::string_view key = word.substr(0, word.find('='));
    if (known(key)) return true;
    if (is_negative_number(word)) return false;
    return word.find(' ') == std::string_view::npos;
  }

 private:
  const std::vector<OptionRow>& options_;
  std::map<std::string_view, const OptionRow*, std::less<>> by_name_;
};

// Brings the words into a shape the CLI11 parser reads the same way as we
// mean them: long-option prefixes expanded, "-i=value" split, values checked
// present. Words after "--" stay untouched.
std::vector<std::string> normalize_option_words(const std::vector<std::string>& words,
                                                const OptionIndex& index) {
  std::vector<std::string> result;
  result.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // "--" and everything after it are copied unchanged.
    if (word == "--") {
      result.insert(result.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    // "-", words without a leading dash and negative numbers pass as values.
    if (word.size() < 2 || word[0] != '-' || is_negative_number(word)) {
      result.push_back(word);
      continue;
    }
    std::string name;
    std::optional<std::string> explicit_value;
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      const std::string_view key = std::string_view(word).substr(0, equals);
      const auto expanded = index.expand_long(key, word);
      // Unknown long words pass through; CLI11 then keeps them as extras, and they are reported as
      // unrecognized.
      if (!expanded) {
        result.push_back(word);
        continue;
      }
      name = *expanded;
      if (equals != std::string::npos) explicit_value = word.substr(equals + 1);
    } else {
      // A short option is its first two characters, and anything after them is an attached value:
      // "-ifoo" and "-i=foo" both give "foo". Grouped short flags such as "-vq" are read as -v
      // with the explicit argument "q", which raises.
      name = word.substr(0, 2);
      if (!index.known(name)) {
        result.push_back(word);
        continue;
      }
      if (word.size() > 2) explicit_value = word.substr(word[2] == '=' ? 3 : 2);
    }
    const OptionRow* option = index.find(name);
    // Help has no row; the expanded name, such as "--help" from "--he", makes CLI11 raise
    // CallForHelp.
    if (option == nullptr) {  // help
      result.push_back(name);
      continue;
    }
    if (!option->takes_value()) {
      if (explicit_value) {
        usage_error(fmt::format("argument {}: ignored explicit argument {}", display_name(*option),
                                python_repr(*explicit_value)));
      }
      result.push_back(name);
      continue;
    }
    if (!explicit_value) {
      if (i + 1 >= words.size() || index.looks_like_option(words[i + 1])) {
        usage_error(fmt::format("argument {}: expected one argument", display_name(*option)));
      }
      // The next word is consumed as the value, so the loop skips it.
      explicit_value = words[++i];
    }
    // The value as its own word: CLI11 takes the words an option needs
    // without looking at them, so empty values and values starting with a
    // dash arrive as given ("--name=" would make it take the next word).
    result.push_back(std::string(option->long_name));
    result.push_back(*explicit_value);
  }
  return result;
}

// CLI11 takes an option's names as one comma-separated text.
std::string cli11_names(const OptionRow& option) { return join(option.names(), ","); }

ParseOutcome parse_command(CommandKind kind, const std::vector<std::string>& words,
                           std::vector<std::string>& unrecognized) {
  // unrecognized arrives holding the words seen before the command word, so one message reports
  // both those and this command's extras.
  const std::vector<OptionRow> options = command_options(kind);
  const OptionIndex index(options);
  std::vector<std::string> normalized = normalize_option_words(words, index);

  CLI::App app(std::string(command_row(kind).description),
               fmt::format("{} {}", kProgramName, command_value(kind)));
  // Unknown words are collected in remaining() instead of raising inside CLI11, so the message
  // below keeps this program's wording.
  app.allow_extras();
  app.set_help_flag("-h,--help");
  std::vector<CLI::Option*> cli_options;
  cli_options.reserve(options.size());
  for (const auto& option : options) {
    // Repeated options are all kept: the last one wins, but every value is checked.
    cli_options.push_back(
        option.takes_value()
            ? app.add_option(cli11_names(option))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            : app.add_flag(cli11_names(option)));
  }

  // CLI11's vector form of parse reads its arguments in reverse order.
  std::reverse(normalized.begin(), normalized.end());
  try {
    app.parse(normalized);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{format_command_help(kind, help_width())};
  } catch (const CLI::ParseError& error) {
    usage_error(error.what());
  }

  // Values are converted in command-line order, so the first bad one is reported.
  std::map<const CLI::Option*, std::size_t> seen;
  std::map<const CLI::Option*, ArgValue> last_value;
  // parse_order has one entry per occurrence, and seen counts them, so the nth appearance of an
  // option reads results()[n]. Each value is converted in turn: the last one wins, but "--n x --n
  // 1" and "--n 1 --n x" both raise on "x".
  for (const CLI::Option* cli_option : app.parse_order()) {
    const auto position = static_cast<std::size_t>(
        std::find(cli_options.begin(), cli_options.end(), cli_option) - cli_options.begin());
    // Flags, and the help option, which has no position among the rows, have nothing to convert.
    if (position >= options.size() || !options[position].takes_value()) continue;
    const std::size_t occurrence = seen[cli_option]++;
    const auto& results = cli_option->results();
    if (occurrence < results.size()) {
      last_value[cli_option] = convert_value(options[position], results[occurrence]);
    }
  }

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].required && cli_options[i]->count() == 0) {
      missing.push_back(display_name(options[i]));
    }
  }
  if (!missing.empty()) {
    usage_error(fmt::format("the following arguments are required: {}", join(missing, ", ")));
  }

  const std::vector<std::string> extras = app.remaining();
  unrecognized.insert(unrecognized.end(), extras.begin(), extras.end());
  if (!unrecognized.empty()) {
    usage_error(fmt::format("unrecognized arguments: {}", join(unrecognized, " ")));
  }

  // Every row's dest is set: a FLAG is true when given, a FALSE_FLAG false when given, and a
  // valued option gets its last value or else its default.
  ParsedArgs parsed(kind);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const OptionRow& option = options[i];
    const bool given = cli_options[i]->count() > 0;
    switch (option.kind) {
      case OptionKind::FLAG:
        parsed.set(option.dest, given);
        break;
      case OptionKind::FALSE_FLAG:
        parsed.set(option.dest, !given);
        break;
      default: {
        const auto it = last_value.find(cli_options[i]);
        parsed.set(option.dest, it != last_value.end() ? it->second : option.default_value);
      }
    }
  }
  return parsed;
}

bool is_help_word(std::string_view word) {
  // "-h", or a prefix of "--help" at least three long: "--h" counts, "--" does not.
  return word == "-h" || (word.size() >= 3 && std::string_view("--help").substr(0, word.size()) == word);
}

}  // namespace

std::vector<std::string> normalize_command_aliases(std::vector<std::string> args) {
  // Only the command word is mapped; later words are left alone.
  if (!args.empty()) args.front() = std::string(normalize_command_alias(args.front()));
  return args;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const RemoteVariableNames& names) {
  // Before the command word only -h/--help is an option.
  std::vector<std::string> unrecognized;
  std::size_t i = 0;
  // Stops at the first word that is not an option, the command word, or just after "--", so a word
  // after "--" is taken as the command even if it starts with a dash.
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    if (is_help_word(word)) return HelpRequest{format_top_level_help(names)};
    // Kept and reported with the command's own unknown words, unless the command word is missing
    // or invalid, whose errors come first.
    unrecognized.push_back(word);
  }
  // Raised whenever no command word follows, even if only options were given.
  if (i >= args.size()) usage_error("the following arguments are required: COMMAND");
  const auto kind = command_kind_from_value(args[i]);
  if (!kind) {
    std::vector<std::string_view> words;
    for (const CommandKind each : all_command_kinds()) words.push_back(command_value(each));
    usage_error(fmt::format("argument COMMAND: invalid choice: {} (choose from {})",
                            python_repr(args[i]), join(words, ", ")));
  }
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return parse_command(*kind, rest, unrecognized);
}

}  // namespace opforge
