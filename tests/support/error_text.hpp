#pragma once
// The message a failing call raised, for tests that compare it exactly.
#include <exception>
#include <functional>
#include <string>

namespace opforge::testing {

// What `action` threw, or "<no error>" when it returned.
inline std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

}  // namespace opforge::testing
