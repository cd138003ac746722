/*
 * Builds the opencode command lines and, for each run, writes what OpenCode reads from the
 * workspace: the optional guard hooks and a generated .opencode/opencode.json. prepare_run_context
 * creates an OpenCodeRunScope before it writes anything. The scope notes which .opencode paths
 * already exist, and prepare_run_context fills the scope's hooks_ and config_written_ as it
 * writes. The scope's destructor then removes only what this run added. When the workspace already
 * has its own configuration file, no configuration is written at all.
 */
#include "opforge/agents/opencode/opencode_runner.hpp"

#include <fmt/format.h>

#include "opforge/agents/opencode/opencode_hooks.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/mcp/managed_mcp.hpp"
#include "opforge/skills/bundle.hpp"

namespace opforge {
namespace {

constexpr const char* kHooksCategory = "hooks";

Json primary_agent() {
  // OpenCode applies the last matching permission rule; these are the only
  // rules we give, one per subagent name.
  return {{"mode", "primary"},
          {"permission", {{"task", {{"general", "deny"}, {"explore", "deny"}}}}}};
}

// Removes a path the run created, whatever it is; a path already gone is fine.
std::optional<std::string> remove_created(const fs::path& path) {
  // A path that is missing, or whose status cannot be read, counts as nothing to remove.
  // symlink_status does not follow links, so a link is removed and its target is left alone.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  // A directory is removed with its whole contents.
  if (fs::is_directory(status)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) return error.message();
  return std::nullopt;
}

// Everything the run put into the workspace, undone in reverse order when the
// scope ends: the configuration file, the hooks, then what OpenCode made in
// .opencode/ during the run and the folders the run created.
class OpenCodeRunScope final : public RunScope {
 public:
  // This must run before anything is staged. It records whether .opencode, .opencode/plugins and
  // each of the kOpenCodeRunFiles already existed, and the destructor keeps everything that did.
  OpenCodeRunScope(const fs::path& workspace, OutputSink& err, bool verbose)
      : opencode_dir_(workspace / ".opencode"), err_(err), verbose_(verbose) {
    opencode_dir_existed_ = path_present(opencode_dir_);
    plugins_dir_existed_ = path_present(opencode_dir_ / "plugins");
    for (const char* name : kOpenCodeRunFiles) {
      if (!path_present(opencode_dir_ / name)) absent_run_files_.emplace_back(opencode_dir_ / name);
    }
  }
  // Copying is deleted because two scopes would both try to remove the same paths.
  OpenCodeRunScope(const OpenCodeRunScope&) = delete;
  OpenCodeRunScope& operator=(const OpenCodeRunScope&) = delete;

  // Undoes the run in this order: the configuration file, then the staged hooks, then the OpenCode
  // folders and files. Failures only produce verbose warnings.
  ~OpenCodeRunScope() override {
    try {
      if (config_written_) warn_on_failure(*config_written_, remove_created(*config_written_));
      if (!hooks_.state().created_paths.empty()) {
        if (verbose_) emit_verbose_lines(err_, kHooksCategory, describe_cleanup(hooks_.state()));
        hooks_.cleanup();
      }
      // If .opencode did not exist before the run, removing it takes the plugins folder and the
      // run files with it, so the checks below are skipped.
      if (!opencode_dir_existed_) {
        warn_on_failure(opencode_dir_, remove_created(opencode_dir_));
        return;
      }
      if (!plugins_dir_existed_) {
        warn_on_failure(opencode_dir_ / "plugins", remove_created(opencode_dir_ / "plugins"));
      }
      for (const fs::path& path : absent_run_files_) warn_on_failure(path, remove_created(path));
    } catch (...) {
      // A destructor may run during unwinding; clean-up never fails the run.
    }
  }

  // The lambda captures this. That works because the HookStageGuard that holds the lambda is the
  // hooks_ member of this same scope.
  [[nodiscard]] HookStageGuard::WarningSink warning_sink() {
    return [this](const std::string& warning) { emit_verbose(err_, kHooksCategory, warning); };
  }

  // prepare_run_context fills this and config_written_ directly.
  HookStageGuard hooks_;
  // Set before the write starts, so the destructor also removes a file whose write threw partway
  // through.
  std::optional<fs::path> config_written_;

 private:
  void warn_on_failure(const fs::path& path, const std::optional<std::string>& failure) {
    if (failure) {
      emit_verbose(err_, kHooksCategory,
                   fmt::format("Failed to clean up OpenCode run path {}: {}", path.string(), *failure));
    }
  }

  fs::path opencode_dir_;
  bool opencode_dir_existed_ = false;
  bool plugins_dir_existed_ = false;
  std::vector<fs::path> absent_run_files_;
  OutputSink& err_;
  bool verbose_;
};

}  // namespace

fs::path opencode_config_path(const fs::path& workdir) { return workdir / ".opencode" / "opencode.json"; }

// Example: the servers [{a, u}] give "mcp": {"a": {"type": "remote", "url": "u"}}. If two servers
// share a name, the later one replaces the earlier. With no servers there is no "mcp" key at all.
Json build_opencode_config(const std::vector<McpServerUrl>& servers) {
  Json config = Json::object();
  config["$schema"] = kOpenCodeConfigSchema;
  config["agent"] = {{"build", primary_agent()}, {"plan", primary_agent()}};
  if (!servers.empty()) {
    Json mcp = Json::object();
    for (const auto& server : servers) mcp[server.name] = {{"type", "remote"}, {"url", server.url}};
    config["mcp"] = mcp;
  }
  return config;
}

OpenCodeRunner::OpenCodeRunner(std::string executable, std::optional<int> stall_timeout_seconds)
    : AgentRunner(std::move(executable), stall_timeout_seconds) {}

std::vector<std::string> OpenCodeRunner::build_command(const AgentRequest& request) const {
  // This is the same condition under which prepare_run_context stages the hooks, so --pure is left
  // out exactly when the guard plugin is in place.
  const bool hooks_active = request.enable_agent_hooks || request.log_tools;
  std::vector<std::string> command{executable()};
  // An interactive run takes the workspace as a positional argument and the prompt through
  // --prompt. A non-interactive run uses the run subcommand, passes --dir, skips permission
  // prompts and puts the prompt last.
  if (request.interact) {
    command.push_back(request.workdir.string());
    if (!hooks_active) command.emplace_back("--pure");
    command.insert(command.end(), {"--prompt", request.prompt});
    return command;
  }
  command.insert(command.end(),
                 {"run", "--dir", request.workdir.string(), "--dangerously-skip-permissions"});
  if (!hooks_active) command.emplace_back("--pure");
  command.emplace_back("--thinking");
  command.push_back(request.prompt);
  return command;
}

std::unique_ptr<RunScope> OpenCodeRunner::prepare_run_context(const AgentRequest& request,
                                                              OutputSink& err) {
  const fs::path workspace = absolute_path(request.workdir);
  // The scope is created before any staging, so what it records reflects the workspace before this
  // run. If a later step throws, the unique_ptr destroys the scope, and the scope cleans up what
  // was made so far.
  auto scope = std::make_unique<OpenCodeRunScope>(workspace, err, request.verbose);
  if (request.enable_agent_hooks || request.log_tools) {
    scope->hooks_ = HookStageGuard(prepare_opencode_hooks(hooks_root(), workspace,
                                                          hook_options(request),
                                                          extra_allowed_read_roots(request)),
                                   scope->warning_sink());
    if (request.verbose) emit_verbose_lines(err, kHooksCategory, describe_prepare(scope->hooks_.state()));
  }
  const fs::path config_path = opencode_config_path(workspace);
  // The scope is still returned, so any hooks staged above stay in place for the run and are
  // cleaned up afterwards.
  if (path_present(config_path)) {
    // The workspace's own configuration is never touched; this run then
    // goes without ours (and without its MCP servers).
    err.write(fmt::format("Warning: Existing OpenCode workspace config detected; skipping staged "
                          "config: {}\n",
                          config_path.string()));
    return scope;
  }
  std::vector<McpServerUrl> servers;
  // The servers are resolved only for a non-empty list. Otherwise the configuration gets no "mcp"
  // key.
  if (request.mcp_servers && !request.mcp_servers->empty()) {
    servers = resolve_managed_mcp_servers(workspace, request.mcp_servers);
  }
  // This may create .opencode itself. The destructor removes it again when it did not exist
  // before.
  fs::create_directories(config_path.parent_path());
  scope->config_written_ = config_path;
  write_file_atomically(config_path, dumps_state_file(build_opencode_config(servers)));
  return scope;
}

}  // namespace opforge
