// Runs every file of a folder through one fuzz entry:
//   opforge_fuzz_regressions ENTRY FOLDER
// Exit 0 when every input was read; a crash or sanitizer report fails it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_entries.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ENTRY FOLDER\n", argv[0]);
    return 2;
  }
  const opforge::fuzz::Entry entry = opforge::fuzz::entry_named(argv[1]);
  if (entry == nullptr) {
    std::fprintf(stderr, "no fuzz entry named %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (const auto& file : fs::directory_iterator(argv[2])) inputs.push_back(file.path());
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", argv[2]);
    return 2;
  }
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", path.filename().c_str(), input.size());
    std::fflush(stdout);
    entry(input);
  }
  return 0;
}
