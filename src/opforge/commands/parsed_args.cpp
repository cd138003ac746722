/*
 * Typed lookups into the destination map: each gives its neutral result (false, nullopt, or a
 * shared monostate) when the destination is absent or holds another alternative.
 */
#include "opforge/commands/parsed_args.hpp"

namespace opforge {

bool ParsedArgs::flag(const std::string& dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end()) return false;
  const auto* value = std::get_if<bool>(&it->second);
  // A flag that is present but holds a non-bool value reads as false.
  return value != nullptr && *value;
}

std::optional<std::string> ParsedArgs::text(const std::string& dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
  // An integer value can also be read as text, in decimal; for example 8 reads as "8".
  if (const auto* number = std::get_if<long long>(&it->second)) return std::to_string(*number);
  return std::nullopt;
}

std::optional<long long> ParsedArgs::integer(const std::string& dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* value = std::get_if<long long>(&it->second)) return *value;
  return std::nullopt;
}

const ArgValue& ParsedArgs::value(const std::string& dest) const {
  // A function-local static holding monostate, so the returned reference stays valid after the
  // call returns.
  static const ArgValue kAbsent;
  const auto it = values_.find(dest);
  return it == values_.end() ? kAbsent : it->second;
}

}  // namespace opforge
