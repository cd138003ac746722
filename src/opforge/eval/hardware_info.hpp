#pragma once
// Which Ascend hardware and software a machine has, for reports: chip name,
// CANN version and driver version, read from npu-smi, the toolkit variable
// and the driver's version file. Never fails: a fact nobody can tell is
// "unknown", never empty.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace opforge {

namespace fs = std::filesystem;

struct HardwareInfo {
  std::string chip_name;
  std::string cann_version;
  std::string driver_version;
};

// Where the facts come from; the defaults are the machine's own.
struct HardwareSources {
  std::string npu_smi = "npu-smi";  // program name (found on PATH) or path
  std::optional<std::string> toolkit_home;  // ASCEND_TOOLKIT_HOME
  fs::path driver_version_file = "/usr/local/Ascend/driver/version.info";
  std::chrono::duration<double> query_limit = std::chrono::seconds(10);
};

// The machine's sources, the toolkit variable read from our environment.
HardwareSources machine_hardware_sources();

// Queries in the order chip name, CANN version, driver version; each npu-smi
// query runs at most once per capture, whichever facts need it.
HardwareInfo capture_hardware_info(const HardwareSources& sources);

// The machine's facts, captured on the first call and shared by every later
// one in this process (a batch of reports asks once per workspace).
const HardwareInfo& machine_hardware_info();

// The version in a driver version file's text: the value of its first
// "Version=" line, else its first non-empty line; absent when blank.
std::optional<std::string> driver_version_from_text(std::string_view text);

}  // namespace opforge
