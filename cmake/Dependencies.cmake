find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Uploads: the HTTP(S) client, the tar.gz writer and random identities.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# <uuid/uuid.h> is found from /usr/include, so libuuid adds only its library:
# its include flag would change every compile line and defeat the cache.
pkg_check_modules(UUID REQUIRED uuid)
# dtl (unified diffs) is header-only and needs no target.

add_library(opforge_deps INTERFACE)
# Third-party headers are system headers: their warnings are not ours to fix.
target_link_libraries(opforge_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt CLI11::CLI11 Threads::Threads PkgConfig::RE2 PkgConfig::HTTPLIB
  PkgConfig::CURL PkgConfig::LIBARCHIVE ${UUID_LINK_LIBRARIES})
