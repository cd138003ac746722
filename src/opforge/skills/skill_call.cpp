/*
 * Turns skill calls into JSON requests for a pooled Python host and turns the replies back into
 * values or exceptions. Each entry point first checks that the script exists and then borrows a
 * host for exactly one exchange. A reply whose ok is not true raises the exception named by its
 * kind.
 */
#include "opforge/skills/skill_call.hpp"

#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/skills/skill_host.hpp"

namespace opforge {
namespace {

Json request_for(const SkillCall& call) {
  Json request = Json::object();
  request["op"] = "call";
  request["script"] = display_path(call.script);
  request["function"] = call.function;
  request["args"] = call.args;
  request["kwargs"] = call.kwargs;
  if (call.capture_output) request["capture"] = true;
  return request;
}

std::string describe(const SkillCall& call) {
  return fmt::format("{} of {}", call.function, display_path(call.script));
}

// Borrows a host for one exchange and hands it back unless it broke.
Json exchange(const Json& request, Seconds limit, const std::string& what) {
  // If host->exchange throws, release is skipped and the unique_ptr destroys the host, so a broken
  // host never goes back to the pool.
  auto& pool = SkillHostPool::instance();
  std::unique_ptr<SkillHost> host = pool.acquire();
  Json reply = host->exchange(request, limit, what);
  pool.release(std::move(host));
  return reply;
}

}  // namespace

void raise_skill_error(const Json& reply) {
  // A reply lacking kind or message still raises, as a RuntimeError with a generic text; unknown
  // kinds also become RuntimeError.
  const std::string kind = reply.value("kind", "RuntimeError");
  const std::string message = reply.value("message", "skill call failed");
  if (kind == "ValueError") throw ValueError(message);
  if (kind == "FileNotFoundError") throw FileNotFoundError(message);
  if (kind == "TypeError") throw TypeError(message);
  if (kind == "KeyError") throw KeyError(message);
  throw RuntimeError(message);
}

// A missing script is reported before any host starts, so a bundle without
// its host still names the script the command needed.
static void require_script(const fs::path& script) {
  if (!fs::is_regular_file(script)) {
    throw FileNotFoundError(fmt::format("Skill script does not exist: {}", display_path(script)));
  }
}

SkillReply call_skill(const SkillCall& call, Seconds limit) {
  require_script(call.script);
  const Json reply = exchange(request_for(call), limit, describe(call));
  // A reply without ok counts as a failure.
  if (!reply.value("ok", false)) raise_skill_error(reply);
  SkillReply result;
  // A missing value becomes JSON null, and missing stdout or stderr become empty strings.
  result.value = reply.contains("value") ? reply["value"] : Json();
  result.stdout_text = reply.value("stdout", "");
  result.stderr_text = reply.value("stderr", "");
  return result;
}

Json call_skill_function(const fs::path& script, const std::string& function, Json args,
                         Seconds limit) {
  SkillCall call;
  call.script = script;
  call.function = function;
  call.args = std::move(args);
  return call_skill(call, limit).value;
}

bool skill_has_function(const fs::path& script, const std::string& function) {
  require_script(script);
  Json request = Json::object();
  request["op"] = "has";
  request["script"] = display_path(script);
  request["function"] = function;
  // This uses a fixed 60-second limit rather than the call default.
  const Json reply = exchange(request, Seconds(60), fmt::format("{} of {}", function, display_path(script)));
  if (!reply.value("ok", false)) raise_skill_error(reply);
  return reply.value("value", false);
}

std::vector<Json> call_skill_batch(const std::vector<SkillCall>& calls, Seconds limit) {
  // An empty batch returns without borrowing a host.
  if (calls.empty()) return {};
  Json request = Json::object();
  request["op"] = "batch";
  request["calls"] = Json::array();
  for (const auto& call : calls) {
    // Every script is checked before the single exchange, so one missing script stops the whole
    // batch.
    require_script(call.script);
    request["calls"].push_back(request_for(call));
  }
  const Json reply = exchange(request, limit, fmt::format("a batch of {} skill calls", calls.size()));
  if (!reply.value("ok", false)) raise_skill_error(reply);
  std::vector<Json> results;
  // Per-call failures stay inside the results; only a failure of the batch as a whole raises here.
  for (const auto& item : reply["value"]) results.push_back(item);
  return results;
}

void shut_down_skill_hosts() { SkillHostPool::instance().shut_down(); }

}  // namespace opforge
