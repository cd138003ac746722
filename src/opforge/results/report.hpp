#pragma once
// report: an agent reads an optimize workspace and writes report.md in
// Chinese, guided by the staged report skill and told which hardware the
// results came from. The batch command and optimize's automatic report run
// the same per-workspace operation.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opforge/core/agent_records.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/eval/hardware_info.hpp"

namespace opforge {

namespace fs = std::filesystem;

// "- chip_name: ...", "- cann_version: ...", "- driver_version: ..." lines,
// each only for a non-empty value.
std::string build_hardware_info_text(const HardwareInfo& info);
// The machine's facts (captured once per process).
std::string build_hardware_info_text();

// The report instructions after the base prompt: the hardware block when
// there is hardware text, the workspace, the skill to follow, the language.
std::string append_report_instructions(const std::string& prompt, const fs::path& workspace,
                                       const std::string& hardware_text);

struct ReportRequestOptions {
  std::string agent_name = "codex";
  bool interactive = false;
  bool verbose = false;
  bool stream_output = true;
  std::optional<std::string> user_prompt;  // --prompt
};

// The request of one report run, its prompt complete.
AgentRequest build_report_request(const fs::path& workspace, const ReportRequestOptions& options,
                                  const std::string& hardware_text);

// The report command; exit code. `workspace` is absolute and a directory.
int run_report(const fs::path& workspace, const ReportRequestOptions& options, OutputSink& out = standard_output(),
               OutputSink& err = standard_error());

struct WorkspaceReport {
  bool succeeded = false;
  std::string message;
};

// One workspace's report.md without user instructions, not interactive,
// not verbose; never raises for what an agent run can go through.
WorkspaceReport generate_workspace_report(const fs::path& workspace, const std::string& agent_name,
                                          bool stream_output = false, OutputSink& out = standard_output(),
                                          OutputSink& err = standard_error());

}  // namespace opforge
