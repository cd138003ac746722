#pragma once
// One exception class per failure kind, so that code can catch just the kinds
// it handles. Whatever escapes a handler becomes the exit status in
// run_reporting_errors (cli/entry.cpp): UsageError prints the usage line and
// "opforge: error: <message>" and exits 2; ParserExit prints its message alone
// and exits with its status; InterruptedError prints nothing and exits
// 128 + signal; every other error, ValueError included, prints its message on
// stderr and exits 1.
#include <stdexcept>
#include <string>

namespace opforge {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input the user can correct: an option value, an unusable workspace.
// Escaping a handler it is a message and exit 1, not a usage error; a handler
// that wants the usage line and exit 2 raises UsageError.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A failure while doing the work: a child that failed, a broken bundle.
// Escaping a handler: message, exit 1.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A file the work needs is not there. Escaping a handler: message, exit 1.
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong shape, such as a skill script returning a list where a
// record was promised. Escaping a handler: message, exit 1.
class TypeError : public Error {
 public:
  using Error::Error;
};

// A missing entry. Escaping a handler: message, exit 1.
class KeyError : public Error {
 public:
  using Error::Error;
};

// Thrown from waiting loops once SIGINT, SIGTERM or SIGHUP arrived, so that
// every cleanup guard on the way up runs; then nothing is printed and the
// exit status is 128 + signal.
class InterruptedError : public Error {
 public:
  explicit InterruptedError(int signal_number)
      : Error("interrupted"), signal_number_(signal_number) {}
  [[nodiscard]] int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

// The two ways a handler stops the way the parser does. Both are exceptions
// so that cleanup guards run on the way out.

// Printed as the usage line and "opforge: error: <message>", exit 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Printed as the message alone (nothing when it is empty), exit with `status`.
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
