/*
 * Asks the run-eval skill's remote_execution_env script once per process for the names of the
 * target and workdir variables, and caches them. The public functions build, merge, resolve and
 * apply remote settings under those names. For each of the two settings, an explicit value that is
 * present and non-empty wins over the environment. An empty value is treated as absent.
 */
#include "opforge/eval/remote_execution_env.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/skills/bundle.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

constexpr const char* kEvalSkill = "triton-npu-run-eval";
constexpr const char* kScriptName = "remote_execution_env";

fs::path remote_env_script() { return skill_script_path(kEvalSkill, kScriptName); }

struct RemoteEnvNames {
  std::string target;
  std::string workdir;
};

std::string expect_variable_name(const Json& reply, const char* function) {
  // A reply whose "ok" is missing or false is raised as a skill error before "value" is read.
  if (reply.value("ok", false) == false) raise_skill_error(reply);
  const Json& value = reply["value"];
  // A name that is not a string, or an empty one, is rejected, since an empty variable name could
  // not be set or looked up.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw TypeError(fmt::format("{} must return a non-empty variable name, got {}", function,
                                value.dump()));
  }
  return value.get<std::string>();
}

RemoteEnvNames ask_remote_env_names() {
  const fs::path script = remote_env_script();
  // Both names come from one batch call, and at() throws if fewer than two replies return.
  const std::vector<Json> replies = call_skill_batch({
      SkillCall{script, "remote_target_env_name"},
      SkillCall{script, "remote_workdir_env_name"},
  });
  return {expect_variable_name(replies.at(0), "remote_target_env_name"),
          expect_variable_name(replies.at(1), "remote_workdir_env_name")};
}

// The names never change while we run, so one round trip serves the process.
// A failed first ask (missing bundle) is retried by the next caller.
const RemoteEnvNames& remote_env_names() {
  // C++ makes this initialisation thread-safe, so concurrent first callers wait for a single ask.
  static const RemoteEnvNames names = ask_remote_env_names();
  return names;
}

// An empty string counts as not given, so "" never overrides the environment.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<std::string> variable_value(const std::optional<EnvironmentMap>& environment,
                                          const std::string& name) {
  std::optional<std::string> value;
  if (environment) {
    const auto found = environment->find(name);
    if (found != environment->end()) value = found->second;
  } else {
    value = get_env(name);
  }
  if (value && value->empty()) return std::nullopt;
  return value;
}

Json optional_text(const std::optional<std::string>& value) {
  // Absent values travel to the skill as JSON null.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string remote_target_env_name() { return remote_env_names().target; }

std::string remote_workdir_env_name() { return remote_env_names().workdir; }

EnvironmentMap build_remote_execution_env(const std::optional<std::string>& remote,
                                          const std::optional<std::string>& remote_workdir) {
  // Unlike the names, this result is not cached, so each call goes to the skill.
  const Json value = call_skill_function(remote_env_script(), "build_remote_execution_env",
                                         Json::array({optional_text(remote), optional_text(remote_workdir)}));
  if (!value.is_object()) {
    throw TypeError(fmt::format("build_remote_execution_env must return a mapping, got {}", value.dump()));
  }
  EnvironmentMap environment;
  for (const auto& [name, text] : value.items()) {
    // All values must be JSON strings, because the result becomes environment text.
    if (!text.is_string()) {
      throw TypeError(fmt::format("build_remote_execution_env returned a non-text value for {}", name));
    }
    environment[name] = text.get<std::string>();
  }
  return environment;
}

std::optional<EnvironmentMap> merge_remote_execution_env(const std::optional<EnvironmentMap>& extra,
                                                         const std::optional<std::string>& remote,
                                                         const std::optional<std::string>& remote_workdir) {
  // The copy of `extra` is updated in place, so the remote entries overwrite the same keys in it.
  EnvironmentMap merged = extra.value_or(EnvironmentMap{});
  if (given(remote)) merged[remote_target_env_name()] = *remote;
  if (given(remote_workdir)) merged[remote_workdir_env_name()] = *remote_workdir;
  // For example, with no extra map and both values absent or empty, the result is absent rather
  // than an empty map.
  if (merged.empty()) return std::nullopt;
  return merged;
}

RemoteExecution resolve_remote_execution(const std::optional<std::string>& remote,
                                         const std::optional<std::string>& remote_workdir,
                                         const std::optional<EnvironmentMap>& environment) {
  RemoteExecution resolved;
  // For example, with remote "" and the environment's target variable set to "host", the result is
  // "host".
  resolved.remote = given(remote) ? remote : variable_value(environment, remote_target_env_name());
  resolved.remote_workdir =
      given(remote_workdir) ? remote_workdir : variable_value(environment, remote_workdir_env_name());
  return resolved;
}

void apply_remote_execution_env(const std::optional<std::string>& remote,
                                const std::optional<std::string>& remote_workdir) {
  // Absent or empty values leave the existing variables untouched, and nothing is ever unset.
  if (given(remote)) set_env(remote_target_env_name(), *remote);
  if (given(remote_workdir)) set_env(remote_workdir_env_name(), *remote_workdir);
}

}  // namespace opforge
