#include "opforge/core/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "opforge/core/errors.hpp"

namespace opforge {

fs::path expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  if (text.size() > 1 && text[1] != '/') return text;  // ~user is left alone
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return text;
  return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
}

fs::path absolute_path(const fs::path& path) {
  return fs::absolute(path).lexically_normal();
}

fs::path resolved_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
  return error ? absolute_path(path) : resolved;
}

std::string display_path(const fs::path& path) {
  std::string text = path.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

fs::path executable_directory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) throw RuntimeError(fmt::format("Unable to locate the opforge executable: {}", error.message()));
  return exe.parent_path();
}

void write_file_atomically(const fs::path& path, const std::string& text) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(parent);
  const fs::path temporary =
      parent / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw RuntimeError(fmt::format("Failed to write {}", display_path(path)));
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), error.message()));
  }
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!fs::exists(path)) throw FileNotFoundError(fmt::format("File does not exist: {}", display_path(path)));
    throw RuntimeError(fmt::format("Unable to read {}", display_path(path)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace opforge
