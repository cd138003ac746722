#pragma once
// One exception class per failure kind. Handlers tell them apart: value errors
// are the user's to fix (reported through the parser, exit 2), the others are
// run-time failures (one line on stderr, exit 1).
#include <stdexcept>
#include <string>

namespace opforge {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input the user can correct: an option value, an unusable workspace.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A failure while doing the work: a child that failed, a broken bundle.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong shape, such as a skill script returning a list where a
// record was promised.
class TypeError : public Error {
 public:
  using Error::Error;
};

class KeyError : public Error {
 public:
  using Error::Error;
};

// Thrown from waiting loops once SIGINT, SIGTERM or SIGHUP arrived, so that
// every cleanup guard on the way up runs before main() exits 128 + signal.
class InterruptedError : public Error {
 public:
  explicit InterruptedError(int signal_number)
      : Error("interrupted"), signal_number_(signal_number) {}
  [[nodiscard]] int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

// The two ways a handler stops through the parser. Both are exceptions so
// that cleanup guards run on the way out; the entry point prints and exits 2.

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
