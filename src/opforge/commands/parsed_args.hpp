#pragma once
// The parsed command line: one value per destination of the chosen command.
// A destination the command does not have is absent, which is how handlers
// tell "option not offered" from "option not given".
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "opforge/core/command_kind.hpp"

namespace opforge {

// No value (option offered, not given, no default), a flag, an integer or text.
using ArgValue = std::variant<std::monostate, bool, long long, std::string>;

class ParsedArgs {
 public:
  explicit ParsedArgs(CommandKind kind) : command_kind_(kind) {}

  [[nodiscard]] CommandKind command_kind() const { return command_kind_; }

  // Whether the command has this destination at all.
  [[nodiscard]] bool has(const std::string& dest) const { return values_.count(dest) != 0; }
  // A flag's value; false when the command has no such flag.
  [[nodiscard]] bool flag(const std::string& dest) const;
  // Text value; absent when not given (and no default) or not offered.
  [[nodiscard]] std::optional<std::string> text(const std::string& dest) const;
  [[nodiscard]] std::optional<long long> integer(const std::string& dest) const;
  [[nodiscard]] const ArgValue& value(const std::string& dest) const;

  void set(const std::string& dest, ArgValue value) { values_[dest] = std::move(value); }
  [[nodiscard]] const std::map<std::string, ArgValue>& values() const { return values_; }

 private:
  CommandKind command_kind_;
  std::map<std::string, ArgValue> values_;
};

}  // namespace opforge
