#pragma once
// The two ways a handler stops through the parser. Both are exceptions so
// that cleanup guards run on the way out; the entry point prints and exits 2.
#include <string>

#include "opforge/core/errors.hpp"

namespace opforge {

// Printed as the usage line and "opforge: error: <message>", exit 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Printed as the message alone, exit with `status`.
class ParserExit : public Error {
 public:
  ParserExit(int status, const std::string& message) : Error(message), status_(status) {}
  [[nodiscard]] int status() const { return status_; }

 private:
  int status_;
};

[[noreturn]] inline void usage_error(const std::string& message) { throw UsageError(message); }
[[noreturn]] inline void parser_exit(int status, const std::string& message) {
  throw ParserExit(status, message);
}

}  // namespace opforge
