/*
 * Renders text and decoded JSON values the way Python's repr() and str() print them: python_repr
 * picks one quote character and then escapes byte by byte, while python_str handles strings, null
 * and booleans itself and passes everything else to dumps with the caller's options.
 */
#include "opforge/core/python_repr.hpp"

#include <fmt/format.h>

namespace opforge {

std::string python_repr(std::string_view value) {
  // Double quotes only when the text holds ' but no ", so it's becomes "it's"; otherwise single
  // quotes, with any ' inside escaped.
  const bool use_double = value.find('\'') != std::string_view::npos &&
                          value.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string result(1, quote);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      result += fmt::format("\\x{:02x}", byte);
    } else {
      result += c;
    }
  }
  result += quote;
  return result;
}

}  // namespace opforge

namespace opforge {

std::string python_str(const Json& value, const DumpOptions& options) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return dumps(value, options);
}

}  // namespace opforge
