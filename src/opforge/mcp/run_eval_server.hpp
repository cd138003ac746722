#pragma once
// The run-eval MCP server: the six tools over streamable HTTP at /mcp on the
// loopback address, with a device pool shared by every leasing call.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opforge/mcp/http_transport.hpp"
#include "opforge/mcp/run_eval_handler.hpp"

namespace opforge {

struct RunEvalServerOptions {
  // Absent: OPFORGE_BATCH_NPU_DEVICES, "0" when unset or blank.
  std::optional<std::vector<std::string>> devices;
  // Absent: the harness limit of the run-eval skill.
  std::optional<Seconds> child_time_limit;
  std::chrono::milliseconds keep_alive_interval{10000};
  // Absent: the run-eval skill's run-command script in the bundle.
  std::optional<std::filesystem::path> run_command_script;
  // Only workspaces registered through url_for_workspace() are served, and
  // their tool paths must stay inside them (the managed scope's server).
  bool served_only = false;
};

// http://127.0.0.1:{port}/mcp?workspace={path, percent-encoded but "/"}
std::string build_mcp_url(int port, const std::filesystem::path& workspace);

// The devices the pool holds: the configured list, each once. Raises
// ValueError for a bad device list or workers-per-device setting.
std::vector<std::string> run_eval_pool_devices();

class RunningHttpMcpServer {
 public:
  // Starts serving on `port` (0: the system chooses). Raises ValueError for
  // bad pool settings and RuntimeError when the server cannot start.
  static std::unique_ptr<RunningHttpMcpServer> start(int port, RunEvalServerOptions options = {});
  ~RunningHttpMcpServer();
  RunningHttpMcpServer(const RunningHttpMcpServer&) = delete;
  RunningHttpMcpServer& operator=(const RunningHttpMcpServer&) = delete;

  [[nodiscard]] int port() const { return transport_.port(); }
  [[nodiscard]] std::string endpoint() const;
  // The workspace URL; the workspace becomes one this server serves.
  std::string url_for_workspace(const std::filesystem::path& workspace);
  // Ends running calls, stops serving, and waits at most 5 s for that;
  // RuntimeError "Timed out while stopping managed run-eval MCP server." then.
  void close();

 private:
  RunningHttpMcpServer(std::vector<std::string> devices, const RunEvalServerOptions& options);

  RunEvalHandler handler_;
  McpHttpTransport transport_;
  bool closed_ = false;
};

}  // namespace opforge
