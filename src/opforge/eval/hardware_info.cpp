#include "opforge/eval/hardware_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "opforge/core/environment.hpp"
#include "opforge/core/unicode_space.hpp"
#include "opforge/core/unique_fd.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {
namespace {

constexpr std::string_view kUnknown = "unknown";
// A version file is a few lines; a bigger one is read only this far.
constexpr std::size_t kVersionFileLimit = 64 * 1024;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The text after the first colon of a trimmed line, trimmed; absent when
// there is no colon or nothing after it.
std::optional<std::string> line_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view value = strip_text(line.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The value of the first line that starts with (or, with `anywhere`,
// contains) `label` and has one.
std::optional<std::string> labelled_value(std::string_view output, std::string_view label, bool anywhere) {
  for (const std::string_view raw : lines_of(output)) {
    const std::string_view line = strip_text(raw);
    const bool matches = anywhere ? line.find(label) != std::string_view::npos : line.starts_with(label);
    if (!matches) continue;
    if (auto value = line_value(line)) return value;
  }
  return std::nullopt;
}

// One npu-smi query, run at most once: its standard output, or absent when
// it could not start, ran out of time or exited non-zero.
class NpuSmiQuery {
 public:
  NpuSmiQuery(const HardwareSources& sources, std::vector<std::string> arguments)
      : sources_(sources), arguments_(std::move(arguments)) {}

  const std::optional<std::string>& answer() {
    if (asked_) return answer_;
    asked_ = true;
    SpawnOptions options;
    options.argv = {sources_.npu_smi};
    options.argv.insert(options.argv.end(), arguments_.begin(), arguments_.end());
    const CapturedRun run = run_captured(options, sources_.query_limit);
    if (const auto* exited = std::get_if<Exited>(&run.outcome); exited && exited->code == 0) {
      answer_ = repair_utf8(run.stdout_text);
    }
    return answer_;
  }

 private:
  const HardwareSources& sources_;
  std::vector<std::string> arguments_;
  bool asked_ = false;
  std::optional<std::string> answer_;
};

std::string chip_name(NpuSmiQuery& board, NpuSmiQuery& summary) {
  if (const auto& output = board.answer()) {
    if (strip_text(*output).empty()) return std::string(kUnknown);
    if (auto value = labelled_value(*output, "Chip Name", false)) return *value;
  }
  if (const auto& output = summary.answer()) {
    if (auto value = labelled_value(*output, "Chip Name", true)) return *value;
  }
  return std::string(kUnknown);
}

// The toolkit directory's name with links resolved first: a toolkit reached
// through ".../latest" is named by the version the link points to.
std::optional<std::string> toolkit_version(const std::optional<std::string>& toolkit_home) {
  if (!toolkit_home || toolkit_home->empty()) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(*toolkit_home, error)) return std::nullopt;
  const fs::path resolved = fs::canonical(*toolkit_home, error);
  const fs::path& path = error ? fs::path(*toolkit_home) : resolved;
  std::optional<std::string> last;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (!text.empty() && text != "/" && text != ".") last = text;
  }
  return last;
}

std::string cann_version(const HardwareSources& sources, NpuSmiQuery& board) {
  if (auto version = toolkit_version(sources.toolkit_home)) return *version;
  if (const auto& output = board.answer()) {
    if (auto value = labelled_value(*output, "Chip Version", true)) return *value;
  }
  return std::string(kUnknown);
}

// The file's first bytes, up to the limit; absent for anything but a
// readable regular file.
std::optional<std::string> read_file_head(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text(kVersionFileLimit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  return text;
}

std::string driver_version(const HardwareSources& sources, NpuSmiQuery& summary) {
  if (const auto text = read_file_head(sources.driver_version_file)) {
    if (auto version = driver_version_from_text(repair_utf8(*text))) return *version;
  }
  if (const auto& output = summary.answer()) {
    if (auto value = labelled_value(*output, "Driver Version", true)) return *value;
  }
  return std::string(kUnknown);
}

}  // namespace

std::optional<std::string> driver_version_from_text(std::string_view text) {
  std::optional<std::string> first_line;
  for (const std::string_view raw : lines_of(text)) {
    const std::string_view line = strip_text(raw);
    if (line.empty()) continue;
    if (line.starts_with("Version=")) {
      const std::string_view value = strip_text(line.substr(8));
      if (!value.empty()) return std::string(value);
    }
    if (!first_line) first_line = std::string(line);
  }
  return first_line;
}

HardwareSources machine_hardware_sources() {
  HardwareSources sources;
  sources.toolkit_home = get_env("ASCEND_TOOLKIT_HOME");
  return sources;
}

HardwareInfo capture_hardware_info(const HardwareSources& sources) {
  NpuSmiQuery board(sources, {"info", "-t", "board", "-i", "0", "-c", "0"});
  NpuSmiQuery summary(sources, {"info", "-m"});
  HardwareInfo info;
  info.chip_name = chip_name(board, summary);
  info.cann_version = cann_version(sources, board);
  info.driver_version = driver_version(sources, summary);
  return info;
}

const HardwareInfo& machine_hardware_info() {
  // Thread-safe initialisation: concurrent report workers wait for one capture.
  static const HardwareInfo info = capture_hardware_info(machine_hardware_sources());
  return info;
}

}  // namespace opforge
