#pragma once
// Where the data shipped with the program lives: skills/, hooks/ and libexec/
// beside the executable, or below OPFORGE_APP_ROOT when that is set.
#include <filesystem>
#include <string>

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kAppRootVariable = "OPFORGE_APP_ROOT";

// The application root; raises RuntimeError when it holds no skills/ folder.
fs::path application_root();
fs::path skills_root();
fs::path hooks_root();
fs::path libexec_root();

// skills/<skill>/scripts/<name>.py
fs::path skill_script_path(const std::string& skill, const std::string& script_name);

// The Python interpreter for skill scripts: OPFORGE_PYTHON, else python3.
std::string python_interpreter();

}  // namespace opforge
