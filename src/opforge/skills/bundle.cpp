/*
 * Locates the application root once per process and derives the bundle folders and the skill
 * interpreter from it.
 */
#include "opforge/skills/bundle.hpp"

#include <fmt/format.h>
#include <mutex>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

fs::path application_root() {
  static std::once_flag once;
  static fs::path root;
  static std::string failure;
  // This runs once and caches the root and any failure. A later change to OPFORGE_APP_ROOT has no
  // effect, and after a missing skills/ folder every call rethrows the same message.
  std::call_once(once, [] {
    const auto override_root = get_nonempty_env(kAppRootVariable);
    root = override_root ? absolute_path(expand_user(*override_root)) : executable_directory();
    if (!fs::is_directory(root / "skills")) {
      failure = fmt::format("Skill bundle not found: {} does not exist", display_path(root / "skills"));
    }
  });
  if (!failure.empty()) throw RuntimeError(failure);
  return root;
}

fs::path skills_root() { return application_root() / "skills"; }
fs::path hooks_root() { return application_root() / "hooks"; }
fs::path libexec_root() { return application_root() / "libexec"; }

fs::path skill_script_path(const std::string& skill, const std::string& script_name) {
  return skills_root() / skill / "scripts" / (script_name + ".py");
}

std::string python_interpreter() {
  return get_nonempty_env("OPFORGE_PYTHON").value_or("python3");
}

}  // namespace opforge
