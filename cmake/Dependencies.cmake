find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# dtl (unified diffs) is header-only and needs no target.

add_library(opforge_deps INTERFACE)
# Third-party headers are system headers: their warnings are not ours to fix.
target_link_libraries(opforge_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt CLI11::CLI11 Threads::Threads PkgConfig::RE2 PkgConfig::HTTPLIB)
