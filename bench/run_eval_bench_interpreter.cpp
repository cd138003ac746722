// The interpreter the run-eval server benchmark gives opforge (OPFORGE_PYTHON),
// compiled so that a child's own start-up (a shell and a `sleep` program cost
// about 12 ms here) does not hide the server's cost: a run-command script is
// answered in-process, sleeping on a `sleep=SECONDS` argument; everything else
// (the skill host opforge starts for itself) is handed to python3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  const std::string_view suffix = "/run-command.py";
  const std::string_view script = argc > 1 ? argv[1] : "";
  if (script.size() < suffix.size() || script.substr(script.size() - suffix.size()) != suffix) {
    argv[0] = const_cast<char*>("python3");
    execvp("python3", argv);
    std::perror("python3");
    return 127;
  }
  std::fputs("run-command", stdout);
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("sleep=")) {
      const double seconds = std::strtod(argv[i] + 6, nullptr);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    std::printf(" %s", argv[i]);
  }
  std::fputs("\n", stdout);
  return 0;
}
