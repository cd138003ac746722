#pragma once
// A workspace as a map of relative path -> content, for checking that a run
// left it exactly as it was.
#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.hpp"

namespace opforge::testing {

// Every file under `root` with its content; links as "-> target",
// directories as "name/".
inline std::map<std::string, std::string> workspace_snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[name] = read_file(it->path());
    } else {
      files[name + "/"] = "";
    }
  }
  return files;
}

// The same without opforge's own logs.
inline std::map<std::string, std::string> workspace_snapshot_without_logs(const fs::path& root) {
  std::map<std::string, std::string> files = workspace_snapshot(root);
  for (auto it = files.begin(); it != files.end();) {
    it = it->first.rfind("opforge-logs", 0) == 0 ? files.erase(it) : std::next(it);
  }
  return files;
}

}  // namespace opforge::testing
