#pragma once
// Remote execution settings: the SSH target and remote workspace root that
// harness runs use, carried to child processes through two variables whose
// names the run-eval skill owns.
#include <optional>
#include <string>
#include <utility>

#include "opforge/core/environment.hpp"

namespace opforge {

// Names reported by the run-eval skill; asked once per process.
std::string remote_target_env_name();
std::string remote_workdir_env_name();

// {target variable: remote, workdir variable: remote workdir} for the given values.
EnvironmentMap build_remote_execution_env(const std::optional<std::string>& remote,
                                          const std::optional<std::string>& remote_workdir);

// `extra` updated with the remote entries (they win); an empty result is absent.
std::optional<EnvironmentMap> merge_remote_execution_env(const std::optional<EnvironmentMap>& extra,
                                                         const std::optional<std::string>& remote,
                                                         const std::optional<std::string>& remote_workdir);

struct RemoteExecution {
  std::optional<std::string> remote;
  std::optional<std::string> remote_workdir;
};

// Explicit values first, the two variables of `environment` (default: ours) as fallback.
RemoteExecution resolve_remote_execution(const std::optional<std::string>& remote,
                                         const std::optional<std::string>& remote_workdir,
                                         const std::optional<EnvironmentMap>& environment = std::nullopt);

// Writes the explicit values into our own environment; absent ones leave it alone.
void apply_remote_execution_env(const std::optional<std::string>& remote,
                                const std::optional<std::string>& remote_workdir);

}  // namespace opforge
