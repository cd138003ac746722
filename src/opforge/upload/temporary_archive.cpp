/*
 * Creates a uniquely named, empty archive file in the temporary directory and unlinks it in the
 * destructor. The constructor closes its descriptor, so the object holds only the path and others
 * reopen it to write.
 */
#include "opforge/upload/temporary_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {

TemporaryArchive::TemporaryArchive() {
  std::error_code error;
  const fs::path directory = fs::temp_directory_path(error);
  std::string name = ((error ? fs::path("/tmp") : directory) / "opforge-upload-XXXXXX.tar.gz").string();
  // The suffix length 7 keeps ".tar.gz" after the six X's that mkostemps replaces, and the file is
  // created exclusively, so an existing name is never taken over.
  const int fd = ::mkostemps(name.data(), 7, O_CLOEXEC);
  if (fd < 0) {
    throw RuntimeError(fmt::format("Failed to create a temporary archive in {}: {}", display_path(directory),
                                   std::strerror(errno)));
  }
  ::close(fd);
  path_ = name;
}

TemporaryArchive::~TemporaryArchive() { ::unlink(path_.c_str()); }

}  // namespace opforge
