#pragma once
// A managed MCP server as agents are told about it: its name and URL.
#include <string>

namespace opforge {

inline constexpr const char* kRunEvalMcpServerName = "opforge-run-eval";

// One resolved MCP server, in the order of the resolved server map.
struct McpServerUrl {
  std::string name;
  std::string url;
};

}  // namespace opforge
