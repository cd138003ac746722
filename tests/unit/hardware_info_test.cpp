/*
 * Tests capture_hardware_info, which collects chip name, toolkit version and driver version from
 * an npu-smi executable, a toolkit home directory and a driver version file, using unknown for any
 * fact no source gives. A shell script stands in for npu-smi, so each case decides which of the
 * two queries answers and can check which queries ran. driver_version_from_text is tested on its
 * own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "opforge/eval/hardware_info.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// npu-smi stand-in: records each run's arguments and answers from
// board.out / summary.out; a missing answer file means a failing query.
constexpr const char* kFakeNpuSmi = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/runs"
case "$*" in
  "info -t board -i 0 -c 0") name=board ;;
  "info -m") name=summary ;;
  *) exit 9 ;;
esac
[ -f "$dir/$name.out" ] || exit 3
cat "$dir/$name.out"
)";

// The board answer names the chip and its version. The summary names another chip, used only when
// the board lacks a chip value, and gives the driver version.
const char* const kBoard = "  NPU ID : 0\n  Chip Name   : 910B3\n  Chip Version : V1\n";
const char* const kSummary = "Chip Name: 910C\nDriver Version : 24.1.rc2\n";

// One case: the two query answers, how toolkit_home is set, the driver file text, the facts
// expected, and the npu-smi arguments expected in run order.
struct Case {
  const char* name;
  std::optional<std::string> board;    // absent: the query fails
  std::optional<std::string> summary;  // absent: the query fails
  // An empty toolkit leaves toolkit_home unset. The others point it at the real version directory,
  // a missing one, the latest link, or that directory with a trailing slash.
  const char* toolkit;                 // "", "dir", "missing", "latest", "slash"
  std::optional<std::string> driver_file;
  HardwareInfo expected;
  std::vector<std::string> runs;
};

TEST(HardwareInfo, FactsAndTheirFallbacks) {
  const std::string board_query = "info -t board -i 0 -c 0";
  const std::string summary_query = "info -m";
  // Only the dir case skips the summary query, since board, toolkit directory name and driver file
  // already give all three facts; there the Version line wins over Innerversion. In the latest
  // case the link's target name 8.0.RC1 is the version, and the padded 24.1.0 line, trimmed, is
  // the driver version.
  const Case cases[] = {
      {"nothing answers", std::nullopt, std::nullopt, "", std::nullopt, {"unknown", "unknown", "unknown"},
       {board_query, summary_query}},
      {"board has everything", kBoard, kSummary, "", std::nullopt, {"910B3", "V1", "24.1.rc2"},
       {board_query, summary_query}},
      {"empty board answer: no fallback for the chip", "", kSummary, "", std::nullopt,
       {"unknown", "unknown", "24.1.rc2"}, {board_query, summary_query}},
      {"board without a chip name value falls back", "Chip Name:   \nChip Version: V2\n", kSummary, "", std::nullopt,
       {"910C", "V2", "24.1.rc2"}, {board_query, summary_query}},
      {"toolkit and driver file need no npu-smi for their facts", kBoard, std::nullopt, "dir",
       "Version=23.0.3\nInnerversion=V100\n", {"910B3", "8.0.RC1", "23.0.3"}, {board_query}},
      {"a missing toolkit directory falls back to the board", kBoard, std::nullopt, "missing", std::nullopt,
       {"910B3", "V1", "unknown"}, {board_query, summary_query}},
      {"a latest link names its target", std::nullopt, std::nullopt, "latest", "\n\n  24.1.0  \nother\n",
       {"unknown", "8.0.RC1", "24.1.0"}, {board_query, summary_query}},
      {"a trailing slash is no empty name", std::nullopt, std::nullopt, "slash", "", {"unknown", "8.0.RC1", "unknown"},
       {board_query, summary_query}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    const fs::path bin = dir / "bin";
    write_file(bin / "npu-smi", kFakeNpuSmi, true);
    if (item.board) write_file(bin / "board.out", *item.board);
    if (item.summary) write_file(bin / "summary.out", *item.summary);
    // Every case gets a version directory and a relative latest link to it; toolkit_home decides
    // which, if either, is read.
    fs::create_directories(dir / "ascend" / "8.0.RC1");
    fs::create_directory_symlink("8.0.RC1", dir / "ascend" / "latest");

    HardwareSources sources;
    sources.npu_smi = (bin / "npu-smi").string();
    sources.driver_version_file = dir / "version.info";
    if (item.driver_file) write_file(sources.driver_version_file, *item.driver_file);
    const std::string toolkit = item.toolkit;
    if (toolkit == "dir") sources.toolkit_home = (dir / "ascend" / "8.0.RC1").string();
    if (toolkit == "missing") sources.toolkit_home = (dir / "ascend" / "9.9").string();
    if (toolkit == "latest") sources.toolkit_home = (dir / "ascend" / "latest").string();
    if (toolkit == "slash") sources.toolkit_home = (dir / "ascend" / "8.0.RC1").string() + "/";

    const HardwareInfo info = capture_hardware_info(sources);
    EXPECT_EQ(info.chip_name, item.expected.chip_name);
    EXPECT_EQ(info.cann_version, item.expected.cann_version);
    EXPECT_EQ(info.driver_version, item.expected.driver_version);
    std::string runs;
    for (const std::string& run : item.runs) runs += run + "\n";
    // No runs file means npu-smi never ran, which matches an empty expected list.
    EXPECT_EQ(fs::exists(bin / "runs") ? read_file(bin / "runs") : "", runs);
  }
}

// A missing npu-smi and a missing driver file give unknown for every fact rather than an error.
TEST(HardwareInfo, NoNpuSmiAtAll) {
  TempDir dir;
  HardwareSources sources;
  sources.npu_smi = (dir / "absent" / "npu-smi").string();
  sources.driver_version_file = dir / "version.info";
  const HardwareInfo info = capture_hardware_info(sources);
  EXPECT_EQ(info.chip_name, "unknown");
  EXPECT_EQ(info.cann_version, "unknown");
  EXPECT_EQ(info.driver_version, "unknown");
}

TEST(HardwareInfo, DriverVersionFromTheVersionFile) {
  // Only a line whose key is exactly Version counts, wherever it stands. "Version =" with a space
  // and innerversion are skipped, and whitespace-only text gives no value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Version=24.1.rc2\nascendhal_version=7.35\n", "24.1.rc2"},
      {"package=driver\nVersion = x\nVersion=25.0\n", "25.0"},  // "Version =" is not the key
      {"innerversion=V100R001\nVersion=24.1\n", "24.1"},
      {"  \n\t\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(driver_version_from_text(text), expected);
  }
}

}  // namespace
}  // namespace opforge
