#include "opforge/core/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/core/exclusive_file.hpp"
#include "opforge/core/unique_fd.hpp"

namespace opforge {
namespace {

// The home directory of a named user from the password database.
std::optional<std::string> home_of_user(const std::string& user) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : std::size_t{16384});
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// A new file with an unpredictable name in `directory`: created exclusively
// and never through a link, so an entry planted there in advance, or another
// thread writing the same target, is never opened or truncated.
UniqueFd create_temporary_beside(const fs::path& directory, const std::string& name, fs::path& temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return UniqueFd();
    std::string suffix;
    for (const unsigned char byte : random) suffix += fmt::format("{:02x}", byte);
    temporary = directory / fmt::format(".{}.{}.tmp", name, suffix);
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.valid() || errno != EEXIST) return file;
  }
  return UniqueFd();
}

[[noreturn]] void write_failed(const fs::path& path, int error_number) {
  throw RuntimeError(fmt::format("Failed to write {}: {}", display_path(path), std::strerror(error_number)));
}

}  // namespace

fs::path expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const std::size_t slash = text.find('/');
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    const char* variable = std::getenv("HOME");
    if (variable != nullptr && *variable != '\0') home = variable;
  } else {
    home = home_of_user(user);  // an unknown user leaves the text as it is
  }
  if (!home) return text;
  return slash == std::string::npos ? fs::path(*home) : fs::path(*home) / text.substr(slash + 1);
}

fs::path absolute_path(const fs::path& path) {
  return fs::absolute(path).lexically_normal();
}

fs::path resolved_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
  return error ? absolute_path(path) : resolved;
}

bool same_file(const fs::path& first, const fs::path& second) {
  if (resolved_path(first) == resolved_path(second)) return true;
  std::error_code error;
  return fs::equivalent(first, second, error);  // hard links; false when either is missing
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
  std::error_code directory_error;
  fs::create_directories(parent, directory_error);
  if (directory_error) write_failed(path, directory_error.value());
  // Each failure keeps its errno before the temporary file is removed: the
  // removal would otherwise replace the reason with its own.
  int failure = 0;
  fs::path temporary;
  {
    UniqueFd file = create_temporary_beside(parent, path.filename().string(), temporary);
    if (!file.valid()) write_failed(path, errno);
    failure = write_and_close(std::move(file), text);
  }
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    write_failed(path, failure);
  }
}

std::string read_text_file(const fs::path& path) {
  // Opened without blocking and looked at before reading: a FIFO would
  // otherwise wait for a writer for ever, and a directory reads as nothing.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw FileNotFoundError(fmt::format("File does not exist: {}", display_path(path)));
    }
    throw RuntimeError(fmt::format("Unable to read {}: {}", display_path(path), std::strerror(errno)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw RuntimeError(fmt::format("Not a regular file: {}", display_path(path)));
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError(fmt::format("Unable to read {}: {}", display_path(path), std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace opforge
