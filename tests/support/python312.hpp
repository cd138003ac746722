#pragma once
// Finding a Python new enough for the OpenHands SDK (3.12), for the tests
// that run the OpenHands bridge against the stand-in SDK.
#include <filesystem>
#include <string>
#include <vector>

#include "opforge/core/environment.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

inline bool python_at_least_312(const std::string& python) {
  return run_program({python, "-c", "import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)"})
             .exit_code == 0;
}

// The PATH first, then the versions a pyenv installation keeps; empty when
// there is none.
inline std::string python_312() {
  static const std::string found = [] {
    std::vector<std::string> candidates = {"python3", "python3.13", "python3.12"};
    const fs::path pyenv =
        get_env("PYENV_ROOT").value_or(get_env("HOME").value_or("/root") + "/.pyenv");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pyenv / "versions", error)) {
      const fs::path python = entry.path() / "bin" / "python3";
      if (fs::exists(python)) candidates.push_back(python.string());
    }
    for (const auto& candidate : candidates) {
      if (python_at_least_312(candidate)) return candidate;
    }
    return std::string();
  }();
  return found;
}

// The stand-in SDK package folder, to put on PYTHONPATH.
inline fs::path openhands_stand_in_sdk() { return source_dir() / "tests/fakes/openhands_sdk"; }

}  // namespace opforge::testing
